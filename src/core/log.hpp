// The process's one log facility: one line per event on standard output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelk::log {

enum class Level { Trace = 0, Debug, Info, Warn, Error, Off };

struct Directive {
  std::string target;  // empty: applies to every target
  Level level;
};

// Parses LOG_FILTER's comma-separated directives ("info", "zelk_broker_server=debug").
// Directives that do not parse are skipped, each reported through `bad`. With no valid
// directive the filter is the single level error.
std::vector<Directive> parse_filter(std::string_view text, std::vector<std::string>* bad = nullptr);

// Installs the facility from LOG_FILTER and NO_COLOR; call once before anything is logged.
void init(const char* filter_env, const char* no_color_env);

// Whether log lines carry colour escapes for this NO_COLOR value (nullptr when unset): yes
// unless it is a non-empty, valid UTF-8 text.
bool colour_wanted(const char* no_color_env);

// Whether the directives let an event through: the most specific directive naming the target
// (or one of its parent modules) decides; a bare level covers the rest.
bool allows(const std::vector<Directive>& directives, Level level, std::string_view target);

bool enabled(Level level, std::string_view target);

// Writes one event (whole line in one write, so lines never interleave).
void write(Level level, std::string_view target, std::string_view message);

// "2025-03-01T09:30:00.123456Z  INFO target: message", with optional colour escapes.
std::string format_line(long long unix_micros, Level level, std::string_view target,
                        std::string_view message, bool colour);

}  // namespace zelk::log
