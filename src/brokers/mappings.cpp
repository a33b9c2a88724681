#include "brokers/mappings.hpp"

#include <cassert>
#include <cstdint>
#include <utility>

namespace zelk {

json::Value map_results(json::Value&& answer, std::string_view member,
                        std::span<const FieldMap> fields) {
  // Fields whose member a later field reads too (bit k for fields[k]): their strings are
  // copied, the others moved.
  assert(fields.size() <= 64);
  std::uint64_t read_again = 0;
  for (std::size_t k = 0; k < fields.size(); ++k)
    for (std::size_t later = k + 1; later < fields.size(); ++later)
      if (fields[later].member == fields[k].member) read_again |= std::uint64_t{1} << k;
  // Each item takes its element's place in the answer's array.
  json::Array items;
  json::Value* list = answer.is_object() ? answer.as_object().find(member) : nullptr;
  if (list && list->is_array()) items = std::move(list->as_array());
  for (json::Value& element : items) {
    json::Object item;
    item.reserve(fields.size());
    for (std::size_t k = 0; k < fields.size(); ++k) {
      const FieldMap& f = fields[k];
      json::Value* v = element.is_object() ? element.as_object().find(f.member) : nullptr;
      if (f.number) {
        item.append_sorted(std::string(f.key), v && v->is_number() ? v->to_double() : 0.0);
        continue;
      }
      if (v && f.name_of_object && v->is_object()) v = v->as_object().find("name");
      if (!v || !v->is_string())
        item.append_sorted(std::string(f.key), std::string());
      else if (read_again >> k & 1)
        item.append_sorted(std::string(f.key), v->as_string());
      else
        item.append_sorted(std::string(f.key), std::move(v->as_string()));
    }
    element = std::move(item);
  }
  json::Object result;
  result.append_sorted("results", std::move(items));
  return result;
}

std::optional<json::Value> map_results_text(std::string_view answer, std::string_view member,
                                            std::span<const FieldMap> fields) {
  static constexpr std::string_view head = "{\"results\":";
  // Room for the usual result at once: it is shorter than the answer it is read from.
  std::string text;
  text.reserve(head.size() + answer.size() + 1);
  text.append(head);
  if (!json::write_list(answer, member, fields, text)) return std::nullopt;
  text.push_back('}');
  return json::Value(json::Written{std::move(text)});
}

std::string truncate_content(std::string text) {
  constexpr std::size_t limit = 50000;
  if (text.size() <= limit) return text;
  std::size_t total = text.size();
  std::size_t cut = limit;
  // Never split a UTF-8 sequence: back off to the start of the character that crosses the limit.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text.append("...\n\n[Content truncated, ").append(std::to_string(total)).append(" total bytes]");
  return text;
}

}  // namespace zelk
