// Error values and results. Operations return Result<T>; nothing is thrown
// across module boundaries. An Error may wrap a cause (the message then
// already contains the cause's text) and may carry a typed payload that
// callers find anywhere in the chain with findError<T>.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace base {

class Error;

// One link of an error chain. Typed errors derive from it.
class ErrorNode {
public:
    explicit ErrorNode(std::string msg) : msg_(std::move(msg)) {}
    virtual ~ErrorNode() = default;
    const std::string& message() const { return msg_; }

private:
    friend class Error;
    std::string msg_;
    std::shared_ptr<const ErrorNode> cause_;
};

class Error {
public:
    explicit Error(std::string msg) : node_(std::make_shared<ErrorNode>(std::move(msg))) {}

    // Builds a typed error: T derives from ErrorNode.
    template <class T, class... A>
    static Error make(A&&... args) {
        static_assert(std::is_base_of_v<ErrorNode, T>);
        return Error(std::shared_ptr<const ErrorNode>(std::make_shared<T>(std::forward<A>(args)...)));
    }

    // A new error with the given message whose cause is `cause`.
    static Error wrap(std::string msg, const Error& cause) {
        auto n = std::make_shared<ErrorNode>(std::move(msg));
        n->cause_ = cause.node_;
        return Error(std::shared_ptr<const ErrorNode>(std::move(n)));
    }

    // Like make, with a cause.
    template <class T, class... A>
    static Error makeWrapping(const Error& cause, A&&... args) {
        auto n = std::make_shared<T>(std::forward<A>(args)...);
        static_cast<ErrorNode&>(*n).cause_ = cause.node_;
        return Error(std::shared_ptr<const ErrorNode>(std::move(n)));
    }

    const std::string& message() const { return node_->message(); }
    std::optional<Error> cause() const {
        if (!node_->cause_) return std::nullopt;
        return Error(node_->cause_);
    }
    const ErrorNode& node() const { return *node_; }

    // The first link of the chain (this one included) of type T.
    template <class T>
    const T* find() const {
        for (const ErrorNode* n = node_.get(); n; n = n->cause_.get())
            if (auto* t = dynamic_cast<const T*>(n)) return t;
        return nullptr;
    }
    template <class T>
    bool is() const {
        return find<T>() != nullptr;
    }

private:
    explicit Error(std::shared_ptr<const ErrorNode> n) : node_(std::move(n)) {}
    std::shared_ptr<const ErrorNode> node_;
};

template <class T>
const T* findError(const Error& e) {
    return e.find<T>();
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string msg) { return std::unexpected<Error>(Error(std::move(msg))); }

namespace detail {
inline const Error* firstError() { return nullptr; }
template <class A, class... R>
const Error* firstError(const A& a, const R&... rest) {
    if constexpr (std::is_same_v<std::decay_t<A>, Error>)
        return &a;
    else
        return firstError(rest...);
}
}  // namespace detail

// errorf formats a message with {fmt}; an Error among the arguments prints as
// its message and becomes the cause (Go's %w).
template <class... A>
Error errorf(fmt::format_string<A...> f, A&&... args) {
    std::string msg = fmt::format(f, std::forward<A>(args)...);
    if (const Error* c = detail::firstError(args...)) return Error::wrap(std::move(msg), *c);
    return Error(std::move(msg));
}

template <class... A>
std::unexpected<Error> failf(fmt::format_string<A...> f, A&&... args) {
    return std::unexpected<Error>(errorf(f, std::forward<A>(args)...));
}

// The context's own errors.
struct Cancelled : ErrorNode {
    Cancelled() : ErrorNode("context canceled") {}
};
struct DeadlineExceeded : ErrorNode {
    DeadlineExceeded() : ErrorNode("context deadline exceeded") {}
};

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const base::Error& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
