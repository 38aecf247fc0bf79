// A wire record's JSON mapping declared once, as a table of its fields: each field's name on
// the wire, its member, and whether it is left out when empty or unset (or written as null
// when empty). The record's to_json
// and from_json are then one line each over the table:
//
//   constexpr base::Fields kCard{base::field("id", &Card::id), base::omitEmpty("year", &Card::year),
//                                base::ifSet("rating", &Card::rating)};
//   void to_json(base::Json& j, const Card& c) { kCard.write(j, c); }
//   void from_json(const base::Json& j, Card& c) { kCard.read(j, c); }
//
// write makes j an object of the fields in the declared order, byte for byte what setting the
// same members one by one makes; read takes the members present with readValue's rules over
// the record as it is (a member absent or unreadable leaves its field alone). A mapper that
// computes a member's value, reads one member from several or refuses input stays written by
// hand (docs/json.md). Tables are constant: a name given twice fails to compile.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "base/jsonvalue.h"

namespace brindel::base {

// How a field is written.
enum class Write : uint8_t {
  Always,
  UnlessEmpty,  // left out when its value is its type's zero: putOmitEmpty's rule (false, 0, "",
                // [], {}, null, unset)
  IfSet,        // an optional or pointer: left out without a value, its value written with one
  NullIfEmpty,  // written as null when its value is its type's zero
};

// One field: its wire name and member; Shown, when given, makes the written value of the
// member (a function of it, for members kept in another shape than the wire's). A field with
// Shown, or marked writeOnly, is not read.
template <class R, class M, Write W, auto Shown = nullptr, bool kReads = true>
struct Field {
  using Record = R;
  static constexpr Write kWrite = W;
  static constexpr bool kRead = kReads && std::is_null_pointer_v<decltype(Shown)>;
  const char* name;
  M R::*member;
};

template <auto Shown = nullptr, class R, class M>
constexpr Field<R, M, Write::Always, Shown> field(const char* name, M R::*member) {
  return {name, member};
}
template <auto Shown = nullptr, class R, class M>
constexpr Field<R, M, Write::UnlessEmpty, Shown> omitEmpty(const char* name, M R::*member) {
  return {name, member};
}
template <auto Shown = nullptr, class R, class M>
constexpr Field<R, M, Write::NullIfEmpty, Shown> nullIfEmpty(const char* name, M R::*member) {
  return {name, member};
}
template <class R, class M>
constexpr Field<R, M, Write::IfSet> ifSet(const char* name, M R::*member) {
  static_assert(requires(const M& v) { static_cast<bool>(v); *v; } && !std::is_arithmetic_v<M>,
                "ifSet: an optional or pointer member");
  return {name, member};
}
// The field written but never read (a member the record shows but takes from no input).
template <class R, class M, Write W, auto Shown, bool kReads>
constexpr Field<R, M, W, Shown, false> writeOnly(Field<R, M, W, Shown, kReads> f) {
  return {f.name, f.member};
}

// Shows a map by id as an object keyed by the ids in decimal, in the map's order: the shape of
// the answers' picture hashes and the like (`omitEmpty<base::byIdText>("hashes", &Card::hashes)`).
struct ByIdText {
  template <class V>
  Json operator()(const std::map<int64_t, V>& m) const {
    Json j = Json::object();
    auto& members = j.get_ref<Json::object_t&>();
    members.reserve(m.size());
    for (const auto& [id, v] : m) members.emplace_back(std::to_string(id), Json(v));
    return j;
  }
};
inline constexpr ByIdText byIdText{};

namespace json_detail {

// putOmitEmpty's test, on the value itself where its type tells (no JSON value made for it).
template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, Json>) {
    if (v.is_null()) return true;
    if (v.is_boolean()) return !v.template get<bool>();
    if (v.is_number_integer()) return v.template get<int64_t>() == 0;
    if (v.is_number_unsigned()) return v.template get<uint64_t>() == 0;
    if (v.is_number_float()) return v.template get<double>() == 0;
    if (v.is_string()) return v.template get_ref<const std::string&>().empty();
    return (v.is_array() || v.is_object()) && v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (IsOptional<T>::value) {
    return !v || isEmpty(*v);
  } else if constexpr (requires { v.empty(); v.begin(); }) {
    return v.empty();
  } else {
    return isEmpty(Json(v));
  }
}

// A member's value as written: an unset optional as null.
template <class T>
Json valueOf(const T& v) {
  if constexpr (IsOptional<T>::value)
    return v ? Json(*v) : Json(nullptr);
  else
    return Json(v);
}

}  // namespace json_detail

template <class F, class... More>
class Fields {
 public:
  using Record = typename F::Record;
  static_assert((std::is_same_v<Record, typename More::Record> && ...), "a table's fields are of one record");

  consteval Fields(F first, More... more) : fields_(first, more...) {
    const std::array<std::string_view, 1 + sizeof...(More)> names{std::string_view(first.name),
                                                                   std::string_view(more.name)...};
    for (size_t i = 0; i < names.size(); ++i)
      for (size_t k = i + 1; k < names.size(); ++k)
        if (names[i] == names[k]) throw "a JSON field's name is given twice";
  }

  // j becomes the object of r's fields, in the table's order.
  void write(Json& j, const Record& r) const {
    j = Json::object();
    auto& members = j.get_ref<Json::object_t&>();
    members.reserve(1 + sizeof...(More));
    // The names are unique: each member is appended without ordered_map's search for its name.
    std::apply([&](const auto&... f) { (put(members, r.*(f.member), f), ...); }, fields_);
  }

  // Reads the fields whose members j has (names matched as names says) over r; nothing when
  // j is no object.
  void read(const Json& j, Record& r, Names names = Names::Exact) const {
    if (!j.is_object()) return;
    std::apply([&](const auto&... f) { (take(j, r, f, names), ...); }, fields_);
  }

 private:
  template <class T, class R, class M, Write W, auto Shown, bool kReads>
  static void put(Json::object_t& members, const T& v, const Field<R, M, W, Shown, kReads>& f) {
    if constexpr (W == Write::IfSet) {
      if (v) members.emplace_back(f.name, Json(*v));
    } else {
      if constexpr (W == Write::UnlessEmpty) {
        if (json_detail::isEmpty(v)) return;
      } else if constexpr (W == Write::NullIfEmpty) {
        if (json_detail::isEmpty(v)) {
          members.emplace_back(f.name, Json(nullptr));
          return;
        }
      }
      if constexpr (std::is_null_pointer_v<decltype(Shown)>)
        members.emplace_back(f.name, json_detail::valueOf(v));
      else
        members.emplace_back(f.name, Json(Shown(v)));
    }
  }

  template <class G>
  static void take(const Json& j, Record& r, const G& f, Names names) {
    if constexpr (G::kRead) readMember(j, f.name, r.*(f.member), names);
  }

  std::tuple<F, More...> fields_;
};

}  // namespace brindel::base
