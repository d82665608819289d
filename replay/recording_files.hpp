#ifndef VELMORA_REPLAY_RECORDING_FILES_HPP
#define VELMORA_REPLAY_RECORDING_FILES_HPP

// Files that a recording names from inside itself (lidar sweeps, FREAK
// descriptor files). A recording comes from outside: the names it gives are
// relative to its folder and must stay inside it, or a recording could make
// the replay read any file of the machine.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// False for an empty name, an absolute one and one with a ".." part.
bool staysInFolder(const std::string &name);

// Replaces bytes with the whole content of the regular file at path (a
// symbolic link to one counts). False, with bytes unspecified, when it does
// not open, is no regular file (a directory, a device, a pipe) or cannot be
// read to its end.
bool readWholeFile(const std::string &path, std::vector<std::uint8_t> &bytes);

// The value stored at offset of a little-endian record (every machine this
// builds for is little-endian, so a byte copy decodes it; memcpy also avoids
// unaligned reads).
template <class T>
T recordField(const std::uint8_t *record, std::size_t offset) {
    T value;
    std::memcpy(&value, record + offset, sizeof(T));
    return value;
}

#endif
