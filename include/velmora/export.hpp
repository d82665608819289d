#ifndef VELMORA_EXPORT_HPP
#define VELMORA_EXPORT_HPP

// Marks the native interface: everything else in libvelmora.so is hidden.
#define VELMORA_API __attribute__((visibility("default")))

#endif
