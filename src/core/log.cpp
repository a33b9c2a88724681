#include "core/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/utc.hpp"
#include "core/utf8.hpp"

namespace zelk::log {
namespace {

struct Filter {
  std::vector<Directive> directives{{"", Level::Error}};
  bool colour = true;
};

Filter& filter() {
  static Filter f;
  return f;
}

bool parse_level(std::string_view s, Level& out) {
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error}, {"off", Level::Off}};
  for (auto [name, level] : names)
    if (lower == name) {
      out = level;
      return true;
    }
  return false;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// A target matches a directive when the directive names it or one of its parent modules.
bool matches(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

std::string_view level_text(Level l) {
  switch (l) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return " INFO";
    case Level::Warn:
      return " WARN";
    default:
      return "ERROR";
  }
}

std::string_view level_colour(Level l) {
  switch (l) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    default:
      return "\x1b[31m";
  }
}

}  // namespace

std::vector<Directive> parse_filter(std::string_view text, std::vector<std::string>* bad) {
  std::vector<Directive> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view d = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    while (!d.empty() && (d.front() == ' ' || d.front() == '\t')) d.remove_prefix(1);
    while (!d.empty() && (d.back() == ' ' || d.back() == '\t')) d.remove_suffix(1);
    if (d.empty()) continue;
    Level level;
    auto eq = d.find('=');
    if (eq == std::string_view::npos) {
      if (parse_level(d, level))
        out.push_back({"", level});
      else if (valid_target(d))
        out.push_back({std::string(d), Level::Trace});  // a bare target enables all its events
      else if (bad)
        bad->emplace_back(d);
    } else if (valid_target(d.substr(0, eq)) && parse_level(d.substr(eq + 1), level)) {
      out.push_back({std::string(d.substr(0, eq)), level});
    } else if (bad) {
      bad->emplace_back(d);
    }
  }
  if (out.empty()) out.push_back({"", Level::Error});
  return out;
}

void init(const char* filter_env, const char* no_color_env) {
  std::vector<std::string> bad;
  filter().directives = parse_filter(filter_env ? filter_env : "", &bad);
  for (const auto& d : bad)
    std::fprintf(stderr, "ignoring `%s`: invalid filter directive\n", d.c_str());
  filter().colour = colour_wanted(no_color_env);
}

bool colour_wanted(const char* no_color_env) {
  // Only a non-empty text turns colour off: a value that is not UTF-8 counts as unset.
  return no_color_env == nullptr || *no_color_env == '\0' || !valid_utf8(no_color_env);
}

bool enabled(Level level, std::string_view target) {
  return allows(filter().directives, level, target);
}

bool allows(const std::vector<Directive>& directives, Level level, std::string_view target) {
  const Directive* best = nullptr;
  for (const auto& d : directives)
    if (matches(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
  return best && best->level != Level::Off && level >= best->level;
}

std::string format_line(long long unix_micros, Level level, std::string_view target,
                        std::string_view message, bool colour) {
  long long secs = unix_micros / 1000000;
  long long micros = unix_micros % 1000000;
  if (micros < 0) {
    micros += 1000000;
    --secs;
  }
  std::string stamp;
  utc::append_rfc3339(stamp, secs, static_cast<std::uint32_t>(micros * 1000), utc::Fraction::Micros,
                      utc::Zone::Z);
  std::string line;
  line.reserve(64 + target.size() + message.size());
  if (colour) {
    line.append("\x1b[2m").append(stamp).append("\x1b[0m ");
    line.append(level_colour(level)).append(level_text(level)).append("\x1b[0m ");
    line.append("\x1b[2m").append(target).append("\x1b[0m\x1b[2m:\x1b[0m ");
  } else {
    line.append(stamp).append(" ").append(level_text(level)).append(" ");
    line.append(target).append(": ");
  }
  line.append(message).push_back('\n');
  return line;
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  std::string line = format_line(now, level, target, message, filter().colour);
  // One write per line keeps lines from different threads whole.
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace zelk::log
