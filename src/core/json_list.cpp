// Lists of records read straight from a provider's text into the text of a result: no tree,
// no string per member; everything passed over is only checked, as the full reader checks it.
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <utility>

#include "core/json.hpp"
#include "core/json_reader.hpp"

namespace zelk::json {

namespace detail {

template <class Name, class Val>
bool Reader::named_members(Name&& name, Val&& value) {
  if (!enter()) return false;
  eat();
  const bool ok = members(
      [&] {
        const std::size_t mark = text_.size();
        Text key;
        if (!text(key)) return false;
        name(view(key));
        text_.resize(mark);  // a decoded name is not kept
        return true;
      },
      std::forward<Val>(value));
  if (!ok) return false;
  leave();
  return true;
}

bool Reader::list(std::string_view member, std::span<const ListField> fields, std::string& out) {
  assert(!fields.empty() && fields.size() <= 64);
  // Where the list starts: a later member of the same name writes its list here again.
  const std::size_t start = out.size() + 1;
  out.push_back('[');
  int c = ws();
  if (c != '{') {
    if (!skip()) return false;
    out.push_back(']');
    return true;
  }
  bool named = false;
  auto value = [&] {
    if (!named) return skip();
    out.resize(start);
    if (ws() != '[') return skip();
    if (!enter()) return false;
    eat();
    // The fields of the element being read: room for the most a list may name, on the stack.
    Slot slots[64];
    if (!elements([&](std::size_t index, int c) {
          if (index > 0) out.push_back(',');
          return list_item(c, fields, slots, out);
        }))
      return false;
    leave();
    return true;
  };
  if (!named_members([&](std::string_view name) { named = name == member; }, value)) return false;
  out.push_back(']');
  return true;
}

bool Reader::list_item(int c, std::span<const ListField> fields, Slot* slots, std::string& out) {
  std::fill_n(slots, fields.size(), Slot{});
  const std::size_t text_mark = text_.size();
  if (c != '{') {
    if (!skip()) return false;
  } else {
    // The fields that read the member being read (bit k for fields[k]).
    std::uint64_t readers = 0;
    bool name_wanted = false;
    bool ok = named_members(
        [&](std::string_view name) {
          readers = 0;
          name_wanted = false;
          for (std::size_t k = 0; k < fields.size(); ++k)
            if (fields[k].member == name) {
              readers |= std::uint64_t{1} << k;
              name_wanted |= fields[k].name_of_object;
            }
        },
        [&] {
          if (readers == 0) return skip();
          // Of members with equal names the last counts, as in an object read whole.
          Slot slot;
          if (!list_value(name_wanted, slot)) return false;
          for (std::size_t k = 0; k < fields.size(); ++k)
            if (readers >> k & 1) slots[k] = slot;
          return true;
        });
    if (!ok) return false;
  }
  char before = '{';
  for (std::size_t k = 0; k < fields.size(); ++k) {
    const ListField& f = fields[k];
    const Slot& slot = slots[k];
    out.push_back(before);
    before = ',';
    write_string(out, f.key);
    out.push_back(':');
    if (f.number) {
      write_double(out, slot.kind == Slot::Kind::Number ? slot.d : 0.0);
    } else if (slot.kind == Slot::Kind::String ||
               (slot.kind == Slot::Kind::Named && f.name_of_object)) {
      write_text(slot.text, out);
    } else {
      out.append("\"\"");
    }
  }
  out.push_back('}');
  text_.resize(text_mark);
  return true;
}

bool Reader::list_value(bool name_wanted, Slot& slot) {
  const int c = ws();
  if (c == '"') {
    eat();
    slot.kind = Slot::Kind::String;
    return text(slot.text);
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    Item item;
    if (!scalar(c, item)) return false;
    // The number the full reader would have made, as a double.
    Value number;
    place(item, number);
    slot.kind = Slot::Kind::Number;
    slot.d = number.to_double();
    return true;
  }
  slot.kind = Slot::Kind::Other;
  if (c != '{' || !name_wanted) return skip();
  bool is_name = false;
  auto value = [&] {
    if (!is_name) return skip();
    // The last `name` counts: one that is no string leaves the object without a name.
    slot.kind = Slot::Kind::Other;
    if (ws() != '"') return skip();
    eat();
    slot.kind = Slot::Kind::Named;
    return text(slot.text);
  };
  return named_members([&](std::string_view name) { is_name = name == "name"; }, value);
}

void Reader::write_text(const Text& t, std::string& out) const {
  const std::string_view s = view(t);
  if (t.decoded) return write_string(out, s);
  // Plain bytes up to the closing quote hold nothing the writer escapes: copied as they are.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  out.append(s);
  out.push_back('"');
}

}  // namespace detail

bool write_list(std::string_view text, std::string_view member, std::span<const ListField> fields,
                std::string& out) {
  detail::Reader r(text);
  const std::size_t start = out.size();
  if (r.list(member, fields, out) && r.ws() < 0) return true;
  out.resize(start);
  return false;
}

}  // namespace zelk::json
