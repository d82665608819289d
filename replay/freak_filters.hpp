#ifndef VELMORA_REPLAY_FREAK_FILTERS_HPP
#define VELMORA_REPLAY_FREAK_FILTERS_HPP

// The input filters that attach FREAK key points computed earlier, stored in
// files of the recording folder, to the frame entries of the records (their
// freakFeatures lists; nothing else changes). The replay puts them at the
// end of its chain: the parser when useRecordedFreakFeatures is on, then the
// detector when useFreakDescriptors is on.
//
// Both number their files by a counter of their own that counts the records
// carrying images and frames (from 0, never rewound), not by the records'
// frame numbers. Records without images or frames pass unchanged and leave
// the counter where it is. Files hold whole records back to back with no
// header, little-endian; a partial record at the end is ignored.
//
// Record layouts (byte offsets; "value 3" etc. are the record's third to
// fifth 4-byte values):
//
//   "64Bfffffii"  96 bytes  descriptor 0-63, x 64, y 68, value 3 at 72,
//                           value 4 (float) at 76; bytes 80-95 not read
//   "64BfffBB"    78 bytes  descriptor 0-63, x 64, y 68, value 3 at 72,
//                           byte 76 not read, value 4 (unsigned byte) at 77;
//                           the recorder's own descriptor files
//   dump          84 bytes  descriptor 0-63, x 64, y 68, value 3 at 72,
//                           bytes 76-79 not read, value 5 at 80
//
// Into velmora::InputFreakFeature: the descriptor, x and y unchanged; the
// four bytes of value 3 unchanged into trackId (the recorder stores the
// track id's bytes there); value 4 into size, converted to an integer
// toward zero (a value that is not finite or outside the 32-bit range gives
// 0, "no size"); value 5 into reserved: -1 from the parser, the four bytes
// at 80 unchanged from the detector, whose size is -1. A recorded feature
// thus comes back with its descriptor, x, y and trackId byte for byte and
// the lowest byte of its size.
//
// A record whose x or y is not finite is skipped with the warning
// "Non-finite point coordinates: [<x>, <y>]." (such pixels would reach the
// tracker's grid as undefined integer conversions).
//
// Both run on the thread that reads records; neither starts a thread or a
// process.

#include "replay/input_filters.hpp"

#include <string>

// Which files: the folder's info.json, read here, decides. When it is a JSON
// object whose "data" array has an element with "name" "freak1/", that
// element's "binary layout" names the layout of every camera's files
// ("64Bfffffii" or "64BfffBB", case-sensitive), and each frame entry's
// "descriptorPath" names its file (entries without one get no features).
// Otherwise (no info.json, or one that does not say): an entry with a
// "descriptorPath" is read from that file as "64BfffBB", the recorder's
// layout; an entry without one from the legacy file
// freak<camera + 1>/<counter as 8 digits>.bin as "64Bfffffii".
//
// Every frame entry of a record with images and frames loses its earlier
// features first. A descriptor file that does not open gives no features for
// that camera in that record; so does a "descriptorPath" that would leave
// the folder (absolute, or with a ".." part), which is not even opened. The
// first such file is warned about by name; later ones are counted and the
// count reported when the input ends or the filter is destroyed.
//
// Errors, from here: an info.json element "freak1/" whose "binary layout" is
// not a string is a RecordingFormatError naming info.json and the key; a
// layout name that is not in the table is std::out_of_range ("invalid
// map<K, T> key", with the file and the name).
InputFilterPtr createFilterFreakParser(InputFilterPtr upstream, const std::string &folder);

// For every frame entry whose camera has an image in the record: its
// features become the records of the dump freak-bin<camera + 1>/<counter as
// 8 digits>.bin. Features cannot be computed from the picture in this build,
// so a dump that does not open is an error from `next`: a
// RecordingFormatError "Built without FREAK detector support." naming the
// dump. Entries without an image keep what upstream gave them.
InputFilterPtr createFilterFreakDetector(InputFilterPtr upstream, const std::string &folder);

#endif
