// A hook or client that a component cannot work without: a field of this
// type has no default, so an options record that leaves it out does not
// compile, and one handed an empty value stops the program at once, where
// the wiring is, instead of failing later on a call nobody can answer.
#pragma once

#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>

template <class T>
struct Required : T {
    template <class U>
    requires(!std::same_as<std::remove_cvref_t<U>, Required> && std::constructible_from<T, U&&>)
        Required(U&& u)
        : T(std::forward<U>(u)) {  // NOLINT: converts on purpose
        if (!static_cast<const T&>(*this)) {
            std::fputs("a required hook or client was handed in empty\n", stderr);
            std::abort();
        }
    }
    Required(const Required&) = default;
    Required(Required&&) = default;
    Required& operator=(const Required&) = default;
    Required& operator=(Required&&) = default;
};
