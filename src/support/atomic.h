// Atomic helpers over the compiler's __atomic builtins (nothing from
// libatomic: every width used here is lock-free on i386 and x86-64).
#pragma once
#include <cstdint>

template <typename T>
inline T atomic_load(const volatile T* p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
template <typename T>
inline T atomic_load_relaxed(const volatile T* p) {
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}
template <typename T, typename U>
inline void atomic_store(volatile T* p, U v) {
    __atomic_store_n(p, static_cast<T>(v), __ATOMIC_RELEASE);
}
template <typename T, typename U>
inline void atomic_store_relaxed(volatile T* p, U v) {
    __atomic_store_n(p, static_cast<T>(v), __ATOMIC_RELAXED);
}
// Returns the new value.
template <typename T, typename U>
inline T atomic_add(volatile T* p, U v) {
    return __atomic_add_fetch(p, static_cast<T>(v), __ATOMIC_ACQ_REL);
}
template <typename T, typename U>
inline T atomic_sub(volatile T* p, U v) {
    return __atomic_sub_fetch(p, static_cast<T>(v), __ATOMIC_ACQ_REL);
}
// Returns the previous value.
template <typename T, typename U>
inline T atomic_exchange(volatile T* p, U v) {
    return __atomic_exchange_n(p, static_cast<T>(v), __ATOMIC_ACQ_REL);
}
template <typename T, typename U>
inline T atomic_or(volatile T* p, U v) {
    return __atomic_fetch_or(p, static_cast<T>(v), __ATOMIC_ACQ_REL);
}
template <typename T, typename U>
inline T atomic_and(volatile T* p, U v) {
    return __atomic_fetch_and(p, static_cast<T>(v), __ATOMIC_ACQ_REL);
}
// True when *p held `expected` and now holds `desired`.
template <typename T, typename U, typename V>
inline bool atomic_cas(volatile T* p, U expected, V desired) {
    T e = static_cast<T>(expected);
    return __atomic_compare_exchange_n(p, &e, static_cast<T>(desired), false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE);
}
inline void atomic_fence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
