// SPDX-License-Identifier: MIT
// The status text of the Minecraft status exchange: the JSON document that
// the status response carries, decoded into MinecraftTCPRaw.
#pragma once

#include <string_view>

#include "statprobe/api/structs.h"
#include "statprobe/result.h"

namespace statprobe::internal {

// Decodes a status text into a fresh record, walking the record's fields()
// lists. Member names match field names under simple case folding; unknown
// members are skipped; null leaves a field alone except a list, which it
// makes absent (and an entry of a list, which it makes an empty entry);
// text fields take only strings, integer fields only integers within signed
// 64 bits, records only objects and lists only arrays, a later array
// replacing an earlier one. A value of the wrong kind fails the decoding,
// but only once the whole text is known to be well-formed JSON, and the
// first such failure is the one reported, naming the field by its path
// ("Players.Sample.Name", "an entry of Players.Sample", "the status
// record"). Invalid UTF-8 and unpaired surrogate escapes in strings become
// U+FFFD. An allocation failure is not a decoding failure: std::bad_alloc
// leaves the call.
//
// The description is also read as the game reads a chat component, into
// plainDescription: a string is its text; an object is its "text" (or else
// its "translate" key, as no translations are at hand) followed by its
// "extra" components in order, each read the same way; an array is its
// components one after the other; member names are the game's, exact.
// Formatting codes are then removed.
//
// With anyDescription, as the game accepts it, a description that is a
// string (which becomes Description.Text) or an array (which leaves it
// empty) is an answer too; without, the description must be an object.
Result<MinecraftTCPRaw> decodeStatus(std::string_view text, bool anyDescription = false);

}  // namespace statprobe::internal
