#include "common/json_fields.hpp"

#include "common/strings.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cctype>
#include <limits>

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

}  // namespace

Result<boost::json::value> parse(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
    ++i;
  if (i == text.size()) return fail("unexpected end of JSON input");
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  if (ec) return fail("invalid JSON: " + ec.message());
  return v;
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
