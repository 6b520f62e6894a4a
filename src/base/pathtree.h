// Cleaned slash-separated paths (see base/path.h) as a tree of their
// elements, each node holding a value. An archive may name a path thousands
// of elements deep: walking its ancestors here costs the name's length,
// where looking each ancestor up in a map of whole paths costs its length
// times its depth.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace base {

template <class T>
class PathTree {
public:
    using Id = std::uint32_t;

    PathTree() : nodes_(2) {}

    // "." (where relative names start) and "/" (where absolute ones do).
    static constexpr Id kDot = 0, kSlash = 1;
    static Id rootOf(std::string_view cleaned) { return cleaned.starts_with('/') ? kSlash : kDot; }

    T& operator[](Id id) { return nodes_[id]; }
    const T& operator[](Id id) const { return nodes_[id]; }

    // The child element of a node, made when it is absent.
    Id child(Id parent, std::string_view element) {
        auto [it, fresh] = kids_.try_emplace(key(parent, element), static_cast<Id>(nodes_.size()));
        if (fresh) nodes_.emplace_back();
        return it->second;
    }
    std::optional<Id> find(Id parent, std::string_view element) const {
        auto it = kids_.find(key(parent, element));
        if (it == kids_.end()) return std::nullopt;
        return it->second;
    }

    // The node of a cleaned name, made with its ancestors when absent.
    Id make(std::string_view cleaned) {
        Id id = rootOf(cleaned);
        forEachElement(cleaned, [&](std::string_view e, bool) { id = child(id, e); });
        return id;
    }

    // Calls f(element, last) for each element of a cleaned name; "." and
    // "/" have none.
    template <class F>
    static void forEachElement(std::string_view cleaned, F f) {
        if (cleaned.starts_with('/')) cleaned.remove_prefix(1);
        if (cleaned.empty() || cleaned == ".") return;
        for (;;) {
            auto slash = cleaned.find('/');
            f(cleaned.substr(0, slash), slash == std::string_view::npos);
            if (slash == std::string_view::npos) return;
            cleaned.remove_prefix(slash + 1);
        }
    }

private:
    static std::string key(Id parent, std::string_view element) {
        std::string k(sizeof parent, '\0');
        std::memcpy(k.data(), &parent, sizeof parent);
        k += element;
        return k;
    }

    std::vector<T> nodes_;
    std::unordered_map<std::string, Id> kids_;  // the parent's id, then the element
};

}  // namespace base
