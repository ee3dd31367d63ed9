// Owners of GLib references for the C++ side of the library: one reference
// each, dropped when the owner goes.
#pragma once

#include <glib-object.h>

#include <utility>

namespace qor_webview::gobject {

// Holds exactly one reference to a GLib value and releases it with the Unref given as a template
// argument. Because it is move-only, a single reference is never released twice. It can only adopt
// a reference, never add one.
template <class T, void (*Unref)(T*)>
class Owned {
public:
    Owned() = default;
    // Takes over a reference the caller owns.
    explicit Owned(T* adopted) noexcept : p_(adopted) {}
    Owned(Owned&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    // The self-check matters: without it, moving into itself would release the value and leave the
    // owner empty.
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) {
            reset();
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { reset(); }

    T* get() const noexcept { return p_; }
    // Hands the reference back; the caller then has to release it. log_picture_new returns its
    // result this way.
    T* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    void reset() noexcept {
        if (p_ != nullptr) Unref(std::exchange(p_, nullptr));
    }

private:
    T* p_ = nullptr;
};

// A GObject of any class.
template <class T>
class ObjectRef {
public:
    ObjectRef() = default;
    // The constructor is private, so every ObjectRef states its origin: adopt takes over a
    // reference the caller already holds, such as a fresh g_object_new result, while ref adds a
    // new one.
    static ObjectRef adopt(T* object) noexcept { return ObjectRef(object); }
    // A null object is accepted and gives an empty ObjectRef.
    static ObjectRef ref(T* object) noexcept {
        if (object != nullptr) g_object_ref(object);
        return ObjectRef(object);
    }
    ObjectRef(ObjectRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ObjectRef& operator=(ObjectRef&& other) noexcept {
        if (this != &other) {
            reset();
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    ObjectRef(const ObjectRef&) = delete;
    ObjectRef& operator=(const ObjectRef&) = delete;
    ~ObjectRef() { reset(); }

    T* get() const noexcept { return p_; }
    T* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    void reset() noexcept {
        if (p_ != nullptr) g_object_unref(std::exchange(p_, nullptr));
    }

private:
    explicit ObjectRef(T* object) noexcept : p_(object) {}
    T* p_ = nullptr;
};

using BytesRef = Owned<GBytes, g_bytes_unref>;
using PtrArrayRef = Owned<GPtrArray, g_ptr_array_unref>;
using VariantRef = Owned<GVariant, g_variant_unref>;
using SourceRef = Owned<GSource, g_source_unref>;
using ErrorRef = Owned<GError, g_error_free>;
// g_free takes a gpointer, and that function type does not convert to the void(char*) the template
// parameter requires, so this wrapper supplies the exact signature for CharsRef.
inline void free_chars(char* text) { g_free(text); }
using CharsRef = Owned<char, free_chars>;

}  // namespace qor_webview::gobject
