// zelk-mcp driven by the official MCP TypeScript SDK client over stdio, against the real server
// whose Exa and Serper brokers point at stand-in providers (zelk-mock-provider over HTTPS with
// the test CA). The Serper stand-in answers only after two minutes, so a call to it is in
// flight for as long as a test needs.
//
// Needs ZELK_MCP_BINARY, ZELK_SERVER_BINARY and ZELK_MOCK_PROVIDER (set by CTest).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
}
const MCP = required('ZELK_MCP_BINARY');
const SERVER = required('ZELK_SERVER_BINARY');
const MOCK = required('ZELK_MOCK_PROVIDER');

const scratch = mkdtempSync(path.join(os.tmpdir(), 'zm-'));
const sockets = path.join(scratch, 's');
const caFile = path.join(scratch, 'ca.pem');
const processes = [];
const clients = [];

async function waitFor(what, check, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// A stand-in provider; `stats` follows its progress lines (requests seen, answers abandoned).
async function startMock(args) {
  const child = spawn(MOCK, [...args, '--progress', '--duration', '900'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  processes.push(child);
  const stats = { requests: 0, abandoned: 0 };
  readline.createInterface({ input: child.stderr }).on('line', (line) => {
    const m = /requests (\d+) abandoned (\d+)/.exec(line);
    if (m) {
      stats.requests = Number(m[1]);
      stats.abandoned = Number(m[2]);
    }
  });
  const origin = await new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`zelk-mock-provider exited with ${code}`)));
    readline.createInterface({ input: child.stdout }).once('line', (line) => {
      resolve(line.replace(/^origin /, ''));
    });
  });
  return { origin, stats };
}

function connectable(socket) {
  return new Promise((resolve) => {
    const c = net.connect(socket);
    c.once('connect', () => {
      c.destroy();
      resolve(true);
    });
    c.once('error', () => resolve(false));
  });
}

function socketOf(dir, service) {
  return path.join(dir, `zelk_broker_${service}`, 'rpc.sock');
}

async function connect(socketDir, args = []) {
  const client = new Client({ name: 'zelk-mcp-test', version: '1.0.0' });
  const errors = [];
  client.onerror = (e) => errors.push(e);
  const transport = new StdioClientTransport({
    command: MCP,
    args,
    env: { ZELK_SOCKET_DIR: socketDir },
    stderr: 'pipe',
  });
  await client.connect(transport);
  clients.push(client);
  return { client, errors };
}

let exa;
let serper;

before(async () => {
  // Each stand-in makes its own test CA; the server trusts both.
  exa = await startMock(['--ca-out', `${caFile}.exa`]);
  serper = await startMock(['--ca-out', `${caFile}.serper`, '--delay-ms', '120000']);
  writeFileSync(caFile, readFileSync(`${caFile}.exa`, 'utf8') + readFileSync(`${caFile}.serper`, 'utf8'));
  const server = spawn(SERVER, [], {
    stdio: ['ignore', 'ignore', 'inherit'],
    env: {
      PATH: process.env.PATH ?? '/usr/bin:/bin',
      ZELK_SOCKET_DIR: sockets,
      EXA_API_KEYS: 'k',
      EXA_API_URL: exa.origin,
      SERPER_API_KEYS: 'k',
      SERPER_API_URL: serper.origin,
      ZELK_EXTRA_CA_CERTS: caFile,
    },
  });
  processes.push(server);
  for (const service of ['exa', 'serpapi', 'serper', 'scraperapi', 'scrapfly'])
    await waitFor(`the ${service} socket`, () => connectable(socketOf(sockets, service)));
});

after(async () => {
  for (const client of clients) await client.close().catch(() => {});
  for (const child of processes) child.kill('SIGKILL');
  rmSync(scratch, { recursive: true, force: true });
});

test('initialize names the bridge and offers tools', async () => {
  const { client } = await connect(sockets);
  assert.deepEqual(client.getServerVersion(), { name: 'zelk-mcp', version: '0.1.0' });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  assert.deepEqual(await client.ping(), {});
});

test('one tool per broker method, with the schemas of its OpenRPC document', async () => {
  const { client } = await connect(sockets);
  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((t) => t.name),
    [
      'exa_search', 'exa_get_content', 'serpapi_search', 'serpapi_search_images',
      'serpapi_search_news', 'serper_search', 'serper_search_images', 'serper_search_news',
      'scraperapi_scrape', 'scrapfly_scrape',
    ],
  );
  for (const tool of tools) {
    assert.equal(tool.inputSchema.type, 'object', tool.name);
    assert.equal(tool.outputSchema.type, 'object', tool.name);
    assert.equal(tool.annotations.readOnlyHint, true, tool.name);
    assert.equal(tool.annotations.openWorldHint, true, tool.name);
    assert.ok(tool.title && tool.description, tool.name);
  }
  const search = tools.find((t) => t.name === 'exa_search');
  assert.equal(search.description, 'AI-powered semantic search using exa.ai');
  assert.deepEqual(search.inputSchema.required, ['query']);
  assert.deepEqual(Object.keys(search.inputSchema.properties).sort(), ['num_results', 'query', 'use_autoprompt']);
  assert.equal(search.inputSchema.properties.num_results.type, 'integer');
  assert.equal(search.outputSchema.properties.results.items.properties.score.type, 'number');
  const scrape = tools.find((t) => t.name === 'scrapfly_scrape');
  assert.deepEqual(scrape.inputSchema.required, ['url']);

  const some = await connect(sockets, ['--services', 'serper']);
  const listed = await some.client.listTools();
  assert.deepEqual(listed.tools.map((t) => t.name), ['serper_search', 'serper_search_images', 'serper_search_news']);
});

test('a call answers with the broker result as structured content', async () => {
  const { client } = await connect(sockets);
  await client.listTools(); // the SDK checks structured content against the listed outputSchema
  const result = await client.callTool({ name: 'exa_search', arguments: { query: 'mcp', num_results: 3 } });
  assert.equal(result.isError, false);
  assert.ok(Array.isArray(result.structuredContent.results) && result.structuredContent.results.length > 0);
  for (const r of result.structuredContent.results) {
    assert.equal(typeof r.url, 'string');
    assert.equal(typeof r.score, 'number');
  }
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
});

test('a broker error is a tool error with the broker message', async () => {
  const { client } = await connect(sockets);
  await client.listTools();
  const result = await client.callTool({ name: 'serpapi_search', arguments: { query: 'q' } });
  assert.equal(result.isError, true);
  assert.deepEqual(result.content, [{ type: 'text', text: 'SERPAPI_API_KEYS environment variable not set' }]);
  await assert.rejects(
    client.callTool({ name: 'serpapi_nosuch', arguments: {} }),
    (e) => e.code === -32602,
  );
});

test('cancelling a call abandons its provider call and leaves the session usable', async () => {
  const { client, errors } = await connect(sockets);
  const before = serper.stats.requests;
  const abandonedBefore = serper.stats.abandoned;
  const abort = new AbortController();
  const call = client.callTool({ name: 'serper_search', arguments: { query: 'slow' } }, undefined, {
    signal: abort.signal,
    timeout: 300000,
  });
  await waitFor('the provider call', () => serper.stats.requests > before);
  // Meanwhile other calls are answered.
  const other = await client.callTool({ name: 'exa_search', arguments: { query: 'meanwhile' } });
  assert.equal(other.isError, false);
  abort.abort('no longer needed');
  await assert.rejects(call);
  await waitFor('the provider call to be abandoned', () => serper.stats.abandoned > abandonedBefore);
  assert.deepEqual(await client.ping(), {});
  assert.deepEqual(errors, []);
});

test('a broker that is not running is a tool error naming its socket', async () => {
  const empty = path.join(scratch, 'nothing-here');
  const { client } = await connect(empty);
  assert.deepEqual((await client.listTools()).tools, []);
  const result = await client.callTool({ name: 'exa_search', arguments: { query: 'q' } });
  assert.equal(result.isError, true);
  const text = result.content[0].text;
  assert.ok(text.includes(socketOf(empty, 'exa')), text);
  assert.ok(text.includes('not running or not reachable'), text);
});
