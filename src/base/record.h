// Records: plain structs whose JSON fields are declared once, in key order,
// with their rules. Reading, writing, the agent tools' JSON schemas and (in
// base/yamlrecord.h) strict YAML all derive from that one declaration:
//
//   struct LabMachine {
//       std::string Name, Image;
//       std::optional<std::int64_t> Port;
//       static constexpr auto fields() {
//           return std::tuple{base::field("name", &LabMachine::Name).doc("the machine's name"),
//                             base::field("image", &LabMachine::Image),
//                             base::field("port", &LabMachine::Port, base::kOmitEmpty)};
//       }
//   };
//
// Conventions: std::optional<T> is a nullable value (absent or null reads as
// empty, empty writes null); List<T> keeps "absent" (null) apart from "empty"
// ([]); RawJSON is inserted unchanged. A field without an omit flag is
// always written, and is required when read strictly. Unknown keys are
// ignored by fromJSON and refused by fromJSONStrict.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace base {

enum FieldFlag : unsigned {
    kOmitEmpty = 1,  // left out when "", 0, false, null or an empty list/map
    kOmitZero = 2,   // left out when a time was never set
    kOmitNull = 4,   // left out when never set (a null List or RawJSON, an empty optional); [] is kept
};

template <class T, class M>
struct FieldDesc {
    using Owner = T;
    using Type = M;
    const char* key;
    M T::*member;
    unsigned flags = 0;
    const char* description = nullptr;  // for the schema
    const char* const* choices = nullptr;  // the fixed set of values, for the schema
    std::size_t choiceCount = 0;

    constexpr FieldDesc doc(const char* d) const {
        FieldDesc f = *this;
        f.description = d;
        return f;
    }
    template <std::size_t N>
    constexpr FieldDesc oneOf(const char* const (&values)[N]) const {
        FieldDesc f = *this;
        f.choices = values;
        f.choiceCount = N;
        return f;
    }
    // May the field be left out when written (and so when read strictly)?
    constexpr bool optional() const { return (flags & (kOmitEmpty | kOmitZero | kOmitNull)) != 0; }
};

template <class T, class M>
constexpr FieldDesc<T, M> field(const char* key, M T::*member, unsigned flags = 0) {
    return {key, member, flags};
}

template <class T>
concept Record = requires { T::fields(); };

// Calls f on each field description of a fields() tuple, in order; when f
// returns bool, false stops the walk. Returns whether the walk went through.
template <class Fields, class F>
constexpr bool forEachOf(const Fields& fields, F&& f) {
    return std::apply(
        [&](const auto&... fd) {
            bool go = true;
            [[maybe_unused]] auto one = [&](const auto& d) {
                if (!go) return;
                if constexpr (std::is_same_v<decltype(f(d)), bool>)
                    go = f(d);
                else
                    f(d);
            };
            (one(fd), ...);
            return go;
        },
        fields);
}

template <Record T, class F>
constexpr bool forEachField(F&& f) {
    return forEachOf(T::fields(), std::forward<F>(f));
}

// A value that converts itself: `Json toJSON() const`,
// `Status fromJSON(const Json&)` and `static Json jsonSchema()` (for
// example base::Bytes of base/bytes.h).
template <class T>
concept SelfJSON = requires(const T& c, T& m, const Json& j) {
    { c.toJSON() } -> std::convertible_to<Json>;
    { m.fromJSON(j) } -> std::same_as<Status>;
    { T::jsonSchema() } -> std::convertible_to<Json>;
};

// A list that remembers whether it was ever set: a default-constructed,
// empty List is null; one built from values, or marked present, is [] when
// empty.
template <class T>
class List : public std::vector<T> {
public:
    List() = default;
    List(std::initializer_list<T> il) : std::vector<T>(il), present_(true) {}
    List(std::vector<T> v) : std::vector<T>(std::move(v)), present_(true) {}
    static List emptyList() {
        List l;
        l.present_ = true;
        return l;
    }
    bool isNull() const { return !present_ && this->empty(); }
    void setPresent(bool p = true) { present_ = p; }

private:
    bool present_ = false;
};

// A JSON value kept as it came (or as it will be sent).
struct RawJSON {
    Json value;  // null when absent
    bool empty() const { return value.is_null(); }
};

namespace rec {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<List<T>> : std::true_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

// The kinds of value a record field may hold: every conversion below
// (JSON in and out, schemas, YAML) dispatches on this one classification.
enum class Kind { Self, String, Bool, Int, Float, Time, Raw, AnyJSON, Optional, List, Map, Record };

template <class M>
constexpr Kind kindOf() {
    if constexpr (SelfJSON<M>)
        return Kind::Self;
    else if constexpr (std::is_same_v<M, std::string>)
        return Kind::String;
    else if constexpr (std::is_same_v<M, bool>)
        return Kind::Bool;
    else if constexpr (std::is_integral_v<M>)
        return Kind::Int;
    else if constexpr (std::is_floating_point_v<M>)
        return Kind::Float;
    else if constexpr (std::is_same_v<M, Time>)
        return Kind::Time;
    else if constexpr (std::is_same_v<M, RawJSON>)
        return Kind::Raw;
    else if constexpr (std::is_same_v<M, Json>)
        return Kind::AnyJSON;
    else if constexpr (IsOptional<M>::value)
        return Kind::Optional;
    else if constexpr (IsList<M>::value)
        return Kind::List;
    else if constexpr (IsMap<M>::value)
        return Kind::Map;
    else if constexpr (Record<M>)
        return Kind::Record;
    else
        static_assert(sizeof(M) == 0, "no JSON form for this type");
}

// Can the value be null (an absent optional, a List never set)?
template <class M>
constexpr bool nullable() {
    if constexpr (kindOf<M>() == Kind::Optional) return true;
    if constexpr (kindOf<M>() == Kind::List) return requires(const M& v) { v.isNull(); };
    return false;
}

template <class M>
bool isNullValue(const M& v) {
    constexpr Kind k = kindOf<M>();
    if constexpr (k == Kind::Optional)
        return !v.has_value();
    else if constexpr (k == Kind::List && nullable<M>())
        return v.isNull();
    else if constexpr (k == Kind::Raw)
        return v.empty();
    else
        return false;
}

template <class M>
bool isEmptyValue(const M& v) {
    constexpr Kind k = kindOf<M>();
    if constexpr (k == Kind::String || k == Kind::List || k == Kind::Map)
        return v.empty();
    else if constexpr (k == Kind::Bool)
        return !v;
    else if constexpr (k == Kind::Int || k == Kind::Float)
        return v == 0;
    else if constexpr (k == Kind::Optional)
        return !v.has_value();
    else if constexpr (k == Kind::Raw)
        return v.empty();
    else if constexpr (k == Kind::Self && requires { v.empty(); })
        return v.empty();
    else
        return false;  // records and times are never "empty"
}

template <class F>
bool omitted(const F& f, const typename F::Type& v) {
    if ((f.flags & kOmitEmpty) && isEmptyValue(v)) return true;
    if ((f.flags & kOmitNull) && isNullValue(v)) return true;
    if constexpr (std::is_same_v<typename F::Type, Time>)
        if ((f.flags & kOmitZero) && v.isZero()) return true;
    return false;
}

template <class M>
Json toJSONValue(const M& v);

template <Record T>
Json recordToJSON(const T& r) {
    Json out = Json::object();
    forEachField<T>([&](const auto& f) {
        const auto& v = r.*(f.member);
        if (!omitted(f, v)) out[f.key] = toJSONValue(v);
    });
    return out;
}

template <class M>
Json toJSONValue(const M& v) {
    constexpr Kind k = kindOf<M>();
    if constexpr (k == Kind::Self)
        return v.toJSON();
    else if constexpr (k == Kind::String || k == Kind::Bool || k == Kind::AnyJSON)
        return v;
    else if constexpr (k == Kind::Int)
        return static_cast<std::int64_t>(v);
    else if constexpr (k == Kind::Float)
        return static_cast<double>(v);
    else if constexpr (k == Kind::Time)
        return v.formatRFC3339();
    else if constexpr (k == Kind::Raw)
        return v.value;
    else if constexpr (k == Kind::Optional)
        return v ? toJSONValue(*v) : Json(nullptr);
    else if constexpr (k == Kind::List) {
        if (isNullValue(v)) return Json(nullptr);
        Json a = Json::array();
        for (const auto& e : v) a.push_back(toJSONValue(e));
        return a;
    } else if constexpr (k == Kind::Map) {
        Json o = Json::object();
        for (const auto& [key, e] : v) o[key] = toJSONValue(e);
        return o;
    } else {
        return recordToJSON(v);
    }
}

// The type's name in a refusal.
template <class M>
constexpr const char* typeName() {
    constexpr Kind k = kindOf<M>();
    if constexpr (k == Kind::Optional) return typeName<typename M::value_type>();
    if constexpr (k == Kind::String) return "string";
    if constexpr (k == Kind::Bool) return "bool";
    if constexpr (k == Kind::Int) return "integer";
    if constexpr (k == Kind::Float) return "number";
    if constexpr (k == Kind::Time) return "time";
    if constexpr (k == Kind::List) return "list";
    return "object";
}

const char* jsonTypeName(const Json& j);
Error typeError(const Json& j, const std::string& where, const char* want);
Error unknownField(const std::string& where);
Error missingField(const std::string& where);

// How a value is read: leniently (unknown keys ignored, absent keys and
// null keep the zero value) or strictly (unknown keys refused, keys without
// an omit flag required, null only where the type can hold it).
struct ReadMode {
    bool strict = false;
};

inline std::string keyPath(const std::string& where, std::string_view key) {
    return where.empty() ? std::string(key) : where + "." + std::string(key);
}

template <class M>
Status fromJSONValue(const Json& j, M& v, const std::string& where, ReadMode mode = {});

template <Record T>
Status recordFromJSON(const Json& j, T& r, const std::string& where, ReadMode mode = {}) {
    if (j.is_null() && !mode.strict) return {};
    if (!j.is_object()) return fail(typeError(j, where, "object"));
    Status st;
    forEachField<T>([&](const auto& f) {
        auto it = j.find(f.key);
        if (it == j.end()) {
            if (mode.strict && !f.optional()) st = fail(missingField(keyPath(where, f.key)));
        } else if (mode.strict && it->is_null() && !nullable<typename std::decay_t<decltype(f)>::Type>() &&
                   f.optional()) {
            // An optional key sent as null reads as left out.
        } else {
            st = fromJSONValue(*it, r.*(f.member), keyPath(where, f.key), mode);
        }
        return bool(st);
    });
    if (!st || !mode.strict) return st;
    for (const auto& [key, value] : j.items()) {
        bool known = false;
        forEachField<T>([&](const auto& f) {
            known = known || key == f.key;
            return !known;
        });
        if (!known) return fail(unknownField(keyPath(where, key)));
    }
    return {};
}

template <class M>
Status fromJSONValue(const Json& j, M& v, const std::string& where, ReadMode mode) {
    constexpr Kind k = kindOf<M>();
    if constexpr (k == Kind::Optional) {
        if (j.is_null()) {
            v.reset();
            return {};
        }
        typename M::value_type inner{};
        if (auto st = fromJSONValue(j, inner, where, mode); !st) return st;
        v = std::move(inner);
        return {};
    } else if constexpr (k == Kind::Self) {
        return v.fromJSON(j);
    } else if constexpr (k == Kind::Raw) {
        v.value = j;
        return {};
    } else if constexpr (k == Kind::AnyJSON) {
        v = j;
        return {};
    } else {
        if (j.is_null()) {
            if (mode.strict && !nullable<M>()) return fail(typeError(j, where, typeName<M>()));
            return {};  // null leaves the zero value
        }
        if constexpr (k == Kind::String) {
            if (!j.is_string()) return fail(typeError(j, where, typeName<M>()));
            v = j.get<std::string>();
        } else if constexpr (k == Kind::Bool) {
            if (!j.is_boolean()) return fail(typeError(j, where, typeName<M>()));
            v = j.get<bool>();
        } else if constexpr (k == Kind::Int) {
            if (!j.is_number_integer()) return fail(typeError(j, where, typeName<M>()));
            v = static_cast<M>(j.get<std::int64_t>());
        } else if constexpr (k == Kind::Float) {
            if (!j.is_number()) return fail(typeError(j, where, typeName<M>()));
            v = j.get<double>();
        } else if constexpr (k == Kind::Time) {
            if (!j.is_string()) return fail(typeError(j, where, typeName<M>()));
            auto t = Time::parseRFC3339(j.get_ref<const std::string&>());
            if (!t) return fail(t.error());
            v = *t;
        } else if constexpr (k == Kind::List) {
            if (!j.is_array()) return fail(typeError(j, where, typeName<M>()));
            M out;
            if constexpr (requires { out.setPresent(); }) out.setPresent();
            for (std::size_t i = 0; i < j.size(); i++) {
                typename M::value_type e{};
                auto at = mode.strict ? where + "[" + std::to_string(i) + "]" : where;
                if (auto st = fromJSONValue(j[i], e, at, mode); !st) return st;
                out.push_back(std::move(e));
            }
            v = std::move(out);
        } else if constexpr (k == Kind::Map) {
            if (!j.is_object()) return fail(typeError(j, where, typeName<M>()));
            M out;
            for (const auto& [key, e] : j.items()) {
                typename M::mapped_type x{};
                if (auto st = fromJSONValue(e, x, mode.strict ? keyPath(where, key) : where, mode); !st) return st;
                out.emplace(key, std::move(x));
            }
            v = std::move(out);
        } else {
            return recordFromJSON(j, v, where, mode);
        }
        return {};
    }
}

// The JSON schema of a value (draft 2020-12 keywords).
template <class M>
Json schemaOfValue();

template <Record T>
Json recordSchema() {
    Json props = Json::object();
    Json required = Json::array();
    forEachField<T>([&](const auto& f) {
        Json s = schemaOfValue<typename std::decay_t<decltype(f)>::Type>();
        if (f.choiceCount) {
            Json values = Json::array();
            for (std::size_t i = 0; i < f.choiceCount; i++) values.push_back(f.choices[i]);
            if (nullable<typename std::decay_t<decltype(f)>::Type>()) values.push_back(nullptr);
            s["enum"] = std::move(values);
        }
        if (f.description) s["description"] = f.description;
        props[f.key] = std::move(s);
        if (!f.optional()) required.push_back(f.key);
    });
    Json out{{"type", "object"}, {"properties", std::move(props)}};
    if (!required.empty()) out["required"] = std::move(required);
    out["additionalProperties"] = false;
    return out;
}

template <class M>
Json schemaOfValue() {
    constexpr Kind k = kindOf<M>();
    if constexpr (k == Kind::Self)
        return M::jsonSchema();
    else if constexpr (k == Kind::String)
        return Json{{"type", "string"}};
    else if constexpr (k == Kind::Bool)
        return Json{{"type", "boolean"}};
    else if constexpr (k == Kind::Int)
        return Json{{"type", "integer"}};
    else if constexpr (k == Kind::Float)
        return Json{{"type", "number"}};
    else if constexpr (k == Kind::Time)
        return Json{{"type", "string"}, {"format", "date-time"}};
    else if constexpr (k == Kind::Raw || k == Kind::AnyJSON)
        return Json::object();  // any value
    else if constexpr (k == Kind::Optional || k == Kind::List) {
        Json s;
        if constexpr (k == Kind::Optional)
            s = schemaOfValue<typename M::value_type>();
        else
            s = Json{{"type", "array"}, {"items", schemaOfValue<typename M::value_type>()}};
        if constexpr (nullable<M>()) {
            // null joins whatever type the value has.
            if (auto t = s.find("type"); t != s.end()) {
                Json types = t->is_array() ? *t : Json::array({*t});
                types.push_back("null");
                *t = std::move(types);
            }
        }
        return s;
    } else if constexpr (k == Kind::Map)
        return Json{{"type", "object"}, {"additionalProperties", schemaOfValue<typename M::mapped_type>()}};
    else
        return recordSchema<M>();
}

}  // namespace rec

template <class T>
Json toJSON(const T& v) {
    return rec::toJSONValue(v);
}

// Reads a record (or any supported value) from JSON: unknown keys are
// ignored, absent keys keep their value, null leaves the zero value.
template <class T>
Status fromJSON(const Json& j, T& v) {
    return rec::fromJSONValue(j, v, "");
}

// Reads strictly: unknown keys are refused, every field without an omit
// flag must be given, and values must have the field's type (null only
// where the field can hold it). Each refusal names the key path.
template <class T>
Status fromJSONStrict(const Json& j, T& v) {
    return rec::fromJSONValue(j, v, "", rec::ReadMode{.strict = true});
}

// The JSON schema of a record or value, derived from its fields.
template <class T>
Json schemaOf() {
    return rec::schemaOfValue<T>();
}

template <class T>
Result<T> decodeRecord(std::string_view text) {
    auto j = decodeFirstJSON(text);
    if (!j) return fail(j.error());
    T v{};
    if (auto st = fromJSON(*j, v); !st) return fail(st.error());
    return v;
}

}  // namespace base
