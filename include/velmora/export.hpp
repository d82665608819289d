#ifndef VELMORA_EXPORT_HPP
#define VELMORA_EXPORT_HPP

// Marks the native interface: everything else in libvelmora.so is hidden.
#define VELMORA_API __attribute__((visibility("default")))
// Keeps one member of an exported class out of the native interface (an
// internal factory whose arguments are internal types).
#define VELMORA_HIDDEN __attribute__((visibility("hidden")))

#endif
