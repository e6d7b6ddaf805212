// SPDX-License-Identifier: MIT
// What a replaced file keeps on Windows: the hidden, system, archive and
// not-indexed attributes, put back after the move.
#include "windows_shared.h"

namespace travolen {

namespace {

// The attributes that go with a file's content, kept when it is replaced.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

}  // namespace

bool read_kept(OutputPlace &place, KeptMetadata &kept) {
  kept = KeptMetadata{};
  place.kept_id = FileId{};
  const NameLook output = look_at(in_place_dir(place, place.name));
  // A new output; in place, the input has gone.
  if (output.look == Look::missing) return !place.read_id.known;
  if (output.look != Look::found || (output.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      (place.read_id.known && !same_file(output.id, place.read_id))) {
    return false;
  }
  // A link is replaced itself, and keeps nothing of where it leads; it is
  // noted all the same, so that the move finds it still there.
  place.kept_id = output.id;
  kept.replaces = !output.link;
  kept.attributes = kept.replaces ? (output.attributes & kKeptAttributes) : 0;
  return true;
}

bool keep_before_move(Handle /*file*/, const KeptMetadata & /*kept*/) {
  // Attributes go on after the move: a hidden or system file cannot be
  // replaced by a move.
  return true;
}

void keep_after_move(const OutputPlace &place, const KeptMetadata &kept) {
  if (kept.attributes != 0) {
    SetFileAttributesW(in_place_dir(place, place.name).c_str(), kept.attributes);
  }
}

}  // namespace travolen
