// Records: plain structs whose JSON fields are declared once, in key order,
// with their rules. Reading, writing (and the agent tools' schemas) derive
// from that one declaration:
//
//   struct LabMachine {
//       std::string Name, Image;
//       static constexpr auto fields() {
//           return std::tuple{base::field("name", &LabMachine::Name),
//                             base::field("image", &LabMachine::Image)};
//       }
//   };
//
// Conventions: std::optional<T> is a nullable value (absent or null reads as
// empty, empty writes null); List<T> keeps "absent" (null) apart from "empty"
// ([]); RawJSON is inserted unchanged; unknown keys are ignored when reading.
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
};

template <class T, class M>
struct FieldDesc {
    using Owner = T;
    using Type = M;
    const char* key;
    M T::*member;
    unsigned flags;
    const char* doc;
};

template <class T, class M>
constexpr FieldDesc<T, M> field(const char* key, M T::*member, unsigned flags = 0, const char* doc = nullptr) {
    return {key, member, flags, doc};
}

template <class T>
concept Record = requires { T::fields(); };

// A value that converts itself: `Json toJSON() const` and
// `Status fromJSON(const Json&)` (for example base::Bytes of base/bytes.h).
template <class T>
concept SelfJSON = requires(const T& c, T& m, const Json& j) {
    { c.toJSON() } -> std::convertible_to<Json>;
    { m.fromJSON(j) } -> std::same_as<Status>;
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

template <class M>
bool isEmptyValue(const M& v) {
    if constexpr (std::is_same_v<M, std::string>)
        return v.empty();
    else if constexpr (std::is_same_v<M, bool>)
        return !v;
    else if constexpr (std::is_arithmetic_v<M>)
        return v == 0;
    else if constexpr (IsOptional<M>::value)
        return !v.has_value();
    else if constexpr (IsList<M>::value || IsMap<M>::value)
        return v.empty();
    else if constexpr (std::is_same_v<M, RawJSON>)
        return v.empty();
    else
        return false;  // records and times are never "empty"
}

template <class M>
Json toJSONValue(const M& v);

template <Record T>
Json recordToJSON(const T& r) {
    Json out = Json::object();
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    const auto& v = r.*(f.member);
                    if ((f.flags & kOmitEmpty) && isEmptyValue(v)) return;
                    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Time>)
                        if ((f.flags & kOmitZero) && v.isZero()) return;
                    out[f.key] = toJSONValue(v);
                }(),
                ...);
        },
        T::fields());
    return out;
}

template <class M>
Json toJSONValue(const M& v) {
    if constexpr (SelfJSON<M>)
        return v.toJSON();
    else if constexpr (std::is_same_v<M, std::string>)
        return v;
    else if constexpr (std::is_same_v<M, bool>)
        return v;
    else if constexpr (std::is_integral_v<M>)
        return static_cast<std::int64_t>(v);
    else if constexpr (std::is_floating_point_v<M>)
        return static_cast<double>(v);
    else if constexpr (std::is_same_v<M, Time>)
        return v.formatRFC3339();
    else if constexpr (std::is_same_v<M, RawJSON>)
        return v.value;
    else if constexpr (std::is_same_v<M, Json>)
        return v;
    else if constexpr (IsOptional<M>::value)
        return v ? toJSONValue(*v) : Json(nullptr);
    else if constexpr (IsList<M>::value) {
        if constexpr (requires { v.isNull(); })
            if (v.isNull()) return Json(nullptr);
        Json a = Json::array();
        for (const auto& e : v) a.push_back(toJSONValue(e));
        return a;
    } else if constexpr (IsMap<M>::value) {
        Json o = Json::object();
        for (const auto& [k, e] : v) o[k] = toJSONValue(e);
        return o;
    } else if constexpr (Record<M>)
        return recordToJSON(v);
    else
        static_assert(sizeof(M) == 0, "no JSON form for this type");
}

const char* jsonTypeName(const Json& j);
Error typeError(const Json& j, const std::string& where, const char* want);

template <class M>
Status fromJSONValue(const Json& j, M& v, const std::string& where);

template <Record T>
Status recordFromJSON(const Json& j, T& r, const std::string& where) {
    if (j.is_null()) return {};
    if (!j.is_object()) return fail(typeError(j, where, "object"));
    Status st;
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    if (!st) return;
                    auto it = j.find(f.key);
                    if (it == j.end()) return;
                    st = fromJSONValue(*it, r.*(f.member), where.empty() ? f.key : where + "." + f.key);
                }(),
                ...);
        },
        T::fields());
    return st;
}

template <class M>
Status fromJSONValue(const Json& j, M& v, const std::string& where) {
    if constexpr (IsOptional<M>::value) {
        if (j.is_null()) {
            v.reset();
            return {};
        }
        typename M::value_type inner{};
        if (auto st = fromJSONValue(j, inner, where); !st) return st;
        v = std::move(inner);
        return {};
    } else if constexpr (SelfJSON<M>) {
        return v.fromJSON(j);
    } else if constexpr (std::is_same_v<M, RawJSON>) {
        v.value = j;
        return {};
    } else if constexpr (std::is_same_v<M, Json>) {
        v = j;
        return {};
    } else {
        if (j.is_null()) return {};  // null leaves the zero value
        if constexpr (std::is_same_v<M, std::string>) {
            if (!j.is_string()) return fail(typeError(j, where, "string"));
            v = j.get<std::string>();
        } else if constexpr (std::is_same_v<M, bool>) {
            if (!j.is_boolean()) return fail(typeError(j, where, "bool"));
            v = j.get<bool>();
        } else if constexpr (std::is_integral_v<M>) {
            if (!j.is_number_integer()) return fail(typeError(j, where, "integer"));
            v = static_cast<M>(j.get<std::int64_t>());
        } else if constexpr (std::is_floating_point_v<M>) {
            if (!j.is_number()) return fail(typeError(j, where, "number"));
            v = j.get<double>();
        } else if constexpr (std::is_same_v<M, Time>) {
            if (!j.is_string()) return fail(typeError(j, where, "time"));
            auto t = Time::parseRFC3339(j.get_ref<const std::string&>());
            if (!t) return fail(t.error());
            v = *t;
        } else if constexpr (IsList<M>::value) {
            if (!j.is_array()) return fail(typeError(j, where, "list"));
            M out;
            if constexpr (requires { out.setPresent(); }) out.setPresent();
            for (std::size_t i = 0; i < j.size(); i++) {
                typename M::value_type e{};
                if (auto st = fromJSONValue(j[i], e, where); !st) return st;
                out.push_back(std::move(e));
            }
            v = std::move(out);
        } else if constexpr (IsMap<M>::value) {
            if (!j.is_object()) return fail(typeError(j, where, "object"));
            M out;
            for (const auto& [k, e] : j.items()) {
                typename M::mapped_type x{};
                if (auto st = fromJSONValue(e, x, where); !st) return st;
                out.emplace(k, std::move(x));
            }
            v = std::move(out);
        } else if constexpr (Record<M>) {
            return recordFromJSON(j, v, where);
        } else {
            static_assert(sizeof(M) == 0, "no JSON form for this type");
        }
        return {};
    }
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

template <class T>
Result<T> decodeRecord(std::string_view text) {
    auto j = decodeFirstJSON(text);
    if (!j) return fail(j.error());
    T v{};
    if (auto st = fromJSON(*j, v); !st) return fail(st.error());
    return v;
}

}  // namespace base
