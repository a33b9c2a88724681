// The JSON reader: values, arrays and objects, each container built once at its final size
// as it closes; strings and numbers are read in json_scalars.cpp.
#include "core/json_reader.hpp"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <limits>

#include "core/json.hpp"
#include "core/json_scan.hpp"
#include "core/utf8.hpp"

namespace zelk::json {

namespace detail {

bool Reader::fail_at(std::string message, std::size_t at) {
  error_.message = std::move(message);
  std::size_t line = 1, line_start = 0;
  for (std::size_t k = 0; k < at; ++k) {
    if (s_[k] == '\n') ++line, line_start = k + 1;
  }
  error_.line = line;
  error_.column = at - line_start;
  error_.path.clear();
  error_.in_value = !path_.empty();
  for (const Segment& seg : path_) {
    if (seg.key != nullptr || seg.stacked) {
      // A point before every member name but the first part, even after an empty name.
      if (&seg != &path_.front()) error_.path += '.';
      error_.path += seg.stacked ? view(members_[seg.index].key) : std::string_view(*seg.key);
    } else {
      error_.path += '[';
      error_.path += std::to_string(seg.index);
      error_.path += ']';
    }
  }
  return false;
}

namespace {

// Gives an empty stack of the reader its first room: as much as malloc still hands out from its
// per-thread cache (requests up to 1032 bytes), so that the usual nesting never regrows it and
// getting and returning it stays cheap.
template <class T>
inline void first_room(std::vector<T>& stack) {
  if (stack.capacity() == 0) stack.reserve(1024 / sizeof(T));
}

// The first four bytes of a key, zero-padded, read as a big-endian number. Of two keys with
// different leads the one with the smaller lead sorts first; equal leads settle nothing.
inline std::uint32_t key_lead(std::string_view key) {
  const auto* d = reinterpret_cast<const unsigned char*>(key.data());
  const std::size_t n = key.size();
  std::uint32_t lead = 0;
  if (n >= 1) lead |= static_cast<std::uint32_t>(d[0]) << 24;
  if (n >= 2) lead |= static_cast<std::uint32_t>(d[1]) << 16;
  if (n >= 3) lead |= static_cast<std::uint32_t>(d[2]) << 8;
  if (n >= 4) lead |= d[3];
  return lead;
}

// The description of a kept member named `key`, or null when the member is passed over.
inline const KeptMember* find_kept(const Keep& keep, std::string_view key) {
  for (const KeptMember& m : keep.members)
    if (m.name == key) return &m;
  return nullptr;
}

}  // namespace

std::string_view Reader::view(const Text& t) const {
  const char* base = t.decoded ? text_.data() : reinterpret_cast<const char*>(s_);
  return {base + t.at, t.size};
}

bool Reader::plain_text(Text& out) {
  const std::size_t start = i_;
  unsigned high = 0;
  const std::size_t end = scan_run(s_, i_, n_, high);
  if (end < n_ && s_[end] == '"' &&
      (high == 0 || valid_utf8({reinterpret_cast<const char*>(s_ + start), end - start}))) {
    i_ = end + 1;
    out = {start, end - start, false};
    return true;
  }
  return false;
}

bool Reader::text(Text& out) {
  if (plain_text(out)) return true;
  // Escapes or a fault: read from the start again by the full reader, into the decoded text.
  const std::size_t mark = text_.size();
  if (!string(text_)) return false;
  out = {mark, text_.size() - mark, true};
  return true;
}

bool Reader::value(Value& out, const Keep* keep) {
  assert(!keep || keep->kind == Value::Kind::Object || keep->kind == Value::Kind::Array);
  int c = ws();
  switch (c) {
    case '[':
      if (!enter()) return false;
      eat();
      if (!array(out.v_.emplace<Array>(),
                 keep && keep->kind == Value::Kind::Array ? keep->elements : nullptr))
        return false;
      leave();
      return true;
    case '{':
      if (!enter()) return false;
      eat();
      if (!object(out.v_.emplace<Object>(),
                  keep && keep->kind == Value::Kind::Object ? keep : nullptr))
        return false;
      leave();
      return true;
    default: {
      Item item;
      if (!scalar(c, item)) return false;
      if (!out.is_null()) out.v_.emplace<std::monostate>();
      place(item, out);
      return true;
    }
  }
}

bool Reader::item(int c, Item& out, const Keep* keep) {
  if (c != '[' && c != '{') return scalar(c, out);
  // Read into a local: nested containers push on the stacks meanwhile.
  Value v;
  if (!value(v, keep)) return false;
  out.kind = v.kind();
  out.parked = true;
  out.built = built_.size();
  built_.push_back(std::move(v));
  return true;
}

bool Reader::scalar(int c, Item& out) {
  switch (c) {
    case -1:
      return fail_peek("EOF while parsing a value");
    case 'n':
      eat();
      out.kind = Value::Kind::Null;
      return ident("ull");
    case 't':
      eat();
      out.kind = Value::Kind::Bool;
      out.b = true;
      return ident("rue");
    case 'f':
      eat();
      out.kind = Value::Kind::Bool;
      out.b = false;
      return ident("alse");
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      bool positive = c != '-';
      if (!positive) eat();
      Number num;
      if (!number(positive, num)) return false;
      switch (num.kind) {
        case Number::Kind::UInt:
          // Non-negative integers within int64 are held as Int, as Value(std::uint64_t) does.
          if (num.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            out.kind = Value::Kind::Int;
            out.i = static_cast<std::int64_t>(num.u);
          } else {
            out.kind = Value::Kind::UInt;
            out.u = num.u;
          }
          break;
        case Number::Kind::Int:
          out.kind = Value::Kind::Int;
          out.i = num.i;
          break;
        default:
          out.kind = Value::Kind::Double;
          out.d = num.d;
      }
      return true;
    }
    case '"': {
      eat();
      out.kind = Value::Kind::String;
      if (plain_text(out.text)) return true;
      // Escapes or a fault: read from the start again by the full reader, decoded straight into
      // the string the value will hold.
      std::string decoded;
      if (!string(decoded)) return false;
      out.parked = true;
      out.built = built_.size();
      built_.emplace_back(std::move(decoded));
      return true;
    }
    default:
      return fail_peek("expected value");
  }
}

void Reader::place(const Item& item, Value& out) {
  if (item.parked) {
    out.v_ = std::move(built_[item.built].v_);
    return;
  }
  switch (item.kind) {
    case Value::Kind::Null:
      return;
    case Value::Kind::Bool:
      out.v_.emplace<bool>(item.b);
      return;
    case Value::Kind::Int:
      out.v_.emplace<std::int64_t>(item.i);
      return;
    case Value::Kind::UInt:
      out.v_.emplace<std::uint64_t>(item.u);
      return;
    case Value::Kind::Double:
      out.v_.emplace<double>(item.d);
      return;
    case Value::Kind::String: {
      // (Made first and moved in: emplace with the bytes would build a temporary variant, as
      // std::string's constructor may throw.)
      std::string_view s = view(item.text);
      out.v_.emplace<std::string>(std::string(s.data(), s.size()));
      return;
    }
    default:
      return;  // (arrays and objects are parked)
  }
}

bool Reader::array(Array& out, const Keep* each) {
  const std::size_t base = elements_.size(), built_base = built_.size(), text_base = text_.size();
  first_room(elements_);
  first_room(built_);
  first_room(path_);
  bool ok = elements([this, each](std::size_t index, int c) {
    push_index(index);
    if (c == '[' || c == '{') {
      // Read aside: the containers nested in it push on the stack meanwhile.
      Item element;
      if (!item(c, element, each)) return false;
      elements_.push_back(element);
    } else if (!scalar(c, elements_.emplace_back())) {
      return false;
    }
    pop();
    return true;
  });
  if (!ok) return false;
  out.reserve(elements_.size() - base);
  for (std::size_t k = base; k < elements_.size(); ++k) place(elements_[k], out.emplace_back());
  elements_.resize(base);
  built_.erase(built_.begin() + static_cast<std::ptrdiff_t>(built_base), built_.end());
  text_.resize(text_base);
  return true;
}

bool Reader::object(Object& out, const Keep* keep) {
  const std::size_t base = members_.size(), built_base = built_.size(), text_base = text_.size();
  first_room(members_);
  first_room(built_);
  first_room(path_);
  std::size_t slot = 0;
  bool ok = members(
      [this, &slot] {
        // The member goes on the stack before its value is read: the path names it by position.
        slot = members_.size();
        return text(members_.emplace_back().key);
      },
      [this, &slot, keep] {
        const Keep* inner = nullptr;
        if (keep) {
          const KeptMember* kept = find_kept(*keep, view(members_[slot].key));
          if (!kept) {
            // Not kept: off the stack, only checked. (A decoded key stays in text_ until the
            // object closes.)
            members_.pop_back();
            return skip();
          }
          inner = kept->keep;
        }
        members_[slot].lead = key_lead(view(members_[slot].key));
        path_.push_back({nullptr, slot, true});
        int c = ws();
        if (c == '[' || c == '{') {
          // Read aside: the containers nested in it push on the stack meanwhile.
          Item value;
          if (!item(c, value, inner)) return false;
          members_[slot].kind = value.kind;
          members_[slot].parked = true;
          members_[slot].built = value.built;
        } else if (!scalar(c, members_[slot])) {
          return false;
        }
        pop();
        return true;
      });
  if (!ok) return false;
  const std::size_t count = members_.size() - base;
  auto less = [this](const Item& a, const Item& b) {
    return a.lead != b.lead ? a.lead < b.lead : view(a.key) < view(b.key);
  };
  std::size_t k = base + 1;
  while (k < members_.size() && less(members_[k - 1], members_[k])) ++k;
  out.members_.reserve(count);
  if (k >= members_.size()) {
    // Keys already ascending: placed as they are.
    for (k = base; k < members_.size(); ++k) {
      Member& m = out.members_.emplace_back();
      std::string_view key = view(members_[k].key);
      m.key.append(key.data(), key.size());
      place(members_[k], m.value);
    }
  } else {
    // Sorted once here rather than inserted one by one: the members' positions ordered by key,
    // ties in reading order, so that of equal keys the last read is kept.
    order_.clear();
    first_room(order_);
    for (k = base; k < members_.size(); ++k) order_.push_back(static_cast<std::uint32_t>(k));
    auto before = [this, &less](std::uint32_t a, std::uint32_t b) {
      return less(members_[a], members_[b]);
    };
    if (count <= 32) {
      // Insertion sort for the usual small object: no buffer, ties stay in reading order.
      for (std::size_t j = 1; j < order_.size(); ++j) {
        const std::uint32_t e = order_[j];
        std::size_t i = j;
        for (; i > 0 && before(e, order_[i - 1]); --i) order_[i] = order_[i - 1];
        order_[i] = e;
      }
    } else {
      std::stable_sort(order_.begin(), order_.end(), before);
    }
    for (std::size_t j = 0; j < order_.size(); ++j) {
      const Item& member = members_[order_[j]];
      if (j + 1 < order_.size()) {
        const Item& next = members_[order_[j + 1]];
        if (member.lead == next.lead && view(member.key) == view(next.key)) continue;
      }
      Member& m = out.members_.emplace_back();
      std::string_view key = view(member.key);
      m.key.append(key.data(), key.size());
      place(member, m.value);
    }
  }
  members_.resize(base);
  built_.erase(built_.begin() + static_cast<std::ptrdiff_t>(built_base), built_.end());
  text_.resize(text_base);
  return true;
}

bool Reader::skip() {
  int c = ws();
  switch (c) {
    case '[': {
      if (!enter()) return false;
      eat();
      if (!elements([this](std::size_t, int) { return skip(); })) return false;
      leave();
      return true;
    }
    case '{': {
      if (!enter()) return false;
      eat();
      if (!members([this] { return skip_string(); }, [this] { return skip(); })) return false;
      leave();
      return true;
    }
    case '"':
      eat();
      return skip_string();
    default: {
      Item item;
      return scalar(c, item);
    }
  }
}

bool Reader::ident(const char* rest) {
  for (; *rest != '\0'; ++rest) {
    if (i_ >= n_) return fail("EOF while parsing a value");
    if (s_[i_++] != static_cast<unsigned char>(*rest)) return fail("expected ident");
  }
  return true;
}

}  // namespace detail

namespace {

// One value read from the text as `keep` says, and with `whole` nothing but blanks after it.
Expected<Value, Error> read(std::string_view text, const Keep* keep, bool whole) {
  detail::Reader r(text);
  Value v;
  if (!r.value(v, keep)) return Unexpected{r.take_error()};
  if (whole && r.ws() >= 0) {
    r.fail_peek("trailing characters");
    return Unexpected{r.take_error()};
  }
  return v;
}

}  // namespace

Expected<Value, Error> parse(std::string_view text, bool whole) {
  return read(text, nullptr, whole);
}

Expected<Value, Error> parse_kept(std::string_view text, const Keep* keep) {
  auto kept = read(text, keep, true);
  if (kept) return kept;
  // Values passed over are checked without a path of their own: the failure is described by
  // reading the text in full, which fails alike (and should it not, its tree serves as well).
  auto full = parse(text);
  assert(!full);
  return full;
}

}  // namespace zelk::json
