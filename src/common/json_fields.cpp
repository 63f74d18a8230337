#include "common/json_fields.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value_stack.hpp>
#include <cctype>
#include <limits>
#include <optional>

#include "common/json_reader.hpp"
#include "common/json_text.hpp"
#include "common/strings.hpp"

namespace ovra::json {

namespace {

std::string fieldPath(std::string_view where, std::string_view typeName, std::string_view key) {
  std::string out(where.empty() ? typeName : where);
  out.push_back('.');
  out.append(key);
  return out;
}

template <class I>
FieldDecoder integerField(I& out, bool* present, std::string_view typeName) {
  return [&out, present, typeName](const boost::json::value& v, std::string_view where) -> Status {
    std::int64_t n = 0;
    if (v.is_int64()) {
      n = v.get_int64();
    } else if (v.is_uint64() && v.get_uint64() <= std::numeric_limits<std::int64_t>::max()) {
      n = static_cast<std::int64_t>(v.get_uint64());
    } else {
      return std::unexpected(typeError(v, where, typeName));
    }
    if (n < std::numeric_limits<I>::min() || n > std::numeric_limits<I>::max()) {
      return std::unexpected(typeError(v, where, typeName));
    }
    out = static_cast<I>(n);
    if (present) *present = true;
    return {};
  };
}

// Containers nested deeper than this stand as null in the tree. No record read from these
// answers looks more than two levels down, and a shallow tree keeps its own recursion
// (building, destruction) small whatever an answer holds.
constexpr std::size_t kTreeDepth = 64;

// Builds the tree of one text for readJson, with every string and key as valid UTF-8. It
// counts the members of each container itself: a parser that resumed inside a container
// counts only those it saw.
class TreeHandler {
 public:
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  using ErrorCode = boost::json::error_code;
  using Text = boost::json::string_view;

  TreeHandler() { stack_.reset(); }

  boost::json::value release() { return stack_.release(); }

  std::string_view openContainers() const { return open_; }
  void beginReplay() { muted_ = true; }
  void endReplay() { muted_ = false; }

  bool on_document_begin(ErrorCode&) { return true; }
  bool on_document_end(ErrorCode&) { return true; }
  bool on_comment_part(Text, ErrorCode&) { return true; }
  bool on_comment(Text, ErrorCode&) { return true; }
  bool on_number_part(Text, ErrorCode&) { return true; }

  bool on_object_begin(ErrorCode&) { return open('{'); }
  bool on_array_begin(ErrorCode&) { return open('['); }
  bool on_object_end(std::size_t, ErrorCode&) { return close(); }
  bool on_array_end(std::size_t, ErrorCode&) { return close(); }

  bool on_key_part(Text s, std::size_t, ErrorCode&) { return part(s); }
  bool on_string_part(Text s, std::size_t, ErrorCode&) { return part(s); }
  bool on_key(Text s, std::size_t, ErrorCode&) {
    if (keeping()) stack_.push_key(text(s));
    part_.clear();
    return true;
  }
  bool on_string(Text s, std::size_t, ErrorCode&) {
    if (keeping()) {
      stack_.push_string(text(s));
      added();
    }
    part_.clear();
    return true;
  }

  bool on_int64(std::int64_t i, Text, ErrorCode&) {
    if (keeping()) {
      stack_.push_int64(i);
      added();
    }
    return true;
  }
  bool on_uint64(std::uint64_t u, Text, ErrorCode&) {
    if (keeping()) {
      stack_.push_uint64(u);
      added();
    }
    return true;
  }
  bool on_double(double d, Text, ErrorCode&) {
    if (keeping()) {
      stack_.push_double(d);
      added();
    }
    return true;
  }
  bool on_bool(bool b, ErrorCode&) {
    if (keeping()) {
      stack_.push_bool(b);
      added();
    }
    return true;
  }
  bool on_null(ErrorCode&) {
    if (keeping()) {
      stack_.push_null();
      added();
    }
    return true;
  }

 private:
  bool keeping() const { return !muted_ && open_.size() <= kTreeDepth; }

  // One more member of the innermost kept container.
  void added() {
    if (!counts_.empty()) ++counts_.back();
  }

  bool open(char kind) {
    if (muted_) return true;
    open_.push_back(kind);
    if (open_.size() <= kTreeDepth) counts_.push_back(0);
    return true;
  }

  bool close() {
    if (muted_) return true;
    const std::size_t depth = open_.size();
    const char kind = open_.back();
    open_.pop_back();
    if (depth <= kTreeDepth) {
      const std::size_t n = counts_.back();
      counts_.pop_back();
      if (kind == '[') {
        stack_.push_array(n);
      } else {
        stack_.push_object(n);
      }
      added();
    } else if (depth == kTreeDepth + 1) {
      stack_.push_null();
      added();
    }
    return true;
  }

  bool part(Text s) {
    if (keeping()) part_.append(s.data(), s.size());
    return true;
  }

  // The whole text of a string or key whose last part is s, as valid UTF-8.
  std::string_view text(Text s) {
    if (part_.empty() && isValidUtf8(std::string_view(s.data(), s.size()))) {
      return std::string_view(s.data(), s.size());
    }
    part_.append(s.data(), s.size());
    replaceInvalidUtf8(part_);
    return part_;
  }

  boost::json::value_stack stack_;
  std::string open_;                 // '[' or '{' for each open container, outermost first
  std::vector<std::size_t> counts_;  // members so far of each open container that is kept
  std::string part_;                 // a string or key that arrived in parts
  bool muted_ = false;
};

}  // namespace

Result<boost::json::value> parse(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
    ++i;
  if (i == text.size()) return fail("unexpected end of JSON input");
  std::optional<TreeHandler> tree;
  const ReadEnd end = readJson(text, tree);
  switch (end.kind) {
    case ReadEnd::Kind::kDone: return tree->release();
    case ReadEnd::Kind::kIncomplete:
      return fail("invalid JSON: " +
                  boost::json::make_error_code(boost::json::error::incomplete).message());
    case ReadEnd::Kind::kTrailing:
      return fail("invalid JSON: " +
                  boost::json::make_error_code(boost::json::error::extra_data).message());
    case ReadEnd::Kind::kInvalid: break;
  }
  return fail("invalid JSON: " + end.error.message());
}

std::string_view kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

Error typeError(const boost::json::value& v, std::string_view where, std::string_view type) {
  // Built by appending to one string: GCC 12 reports false -Wrestrict warnings for
  // `"literal" + std::string` temporaries.
  std::string msg = "json: cannot unmarshal ";
  msg.append(kindName(v));
  if (v.is_number()) {
    msg.push_back(' ');
    msg.append(boost::json::serialize(v));
  }
  msg.append(" into ");
  if (where.empty()) {
    msg.append("value");
  } else {
    msg.append("field ");
    msg.append(where);
  }
  msg.append(" of type ");
  msg.append(type);
  return Error(std::move(msg));
}

Status decodeObject(const boost::json::value& v, std::string_view typeName, std::string_view where,
                    const FieldSet& fields) {
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(typeError(v, where, typeName));
  for (const auto& member : v.get_object()) {
    const std::string_view key(member.key().data(), member.key().size());
    const FieldDecoder* decoder = nullptr;
    std::string_view fieldKey;
    for (const auto& [k, d] : fields) {
      if (k == key) {
        decoder = &d;
        fieldKey = k;
        break;
      }
    }
    if (!decoder) {
      for (const auto& [k, d] : fields) {
        if (equalsIgnoreCase(k, key)) {
          decoder = &d;
          fieldKey = k;
          break;
        }
      }
    }
    if (!decoder || member.value().is_null()) continue;
    auto ok = (*decoder)(member.value(), fieldPath(where, typeName, fieldKey));
    if (!ok) return ok;
  }
  return {};
}

FieldDecoder stringField(std::string& out) {
  return [&out](const boost::json::value& v, std::string_view where) -> Status {
    if (!v.is_string()) return std::unexpected(typeError(v, where, "string"));
    out.assign(v.get_string().data(), v.get_string().size());
    return {};
  };
}

FieldDecoder int64Field(std::int64_t& out) { return integerField(out, nullptr, "int64"); }
FieldDecoder int32Field(std::int32_t& out) { return integerField(out, nullptr, "int32"); }
FieldDecoder optionalInt32Field(std::int32_t& out, bool& present) {
  return integerField(out, &present, "int32");
}

}  // namespace ovra::json
