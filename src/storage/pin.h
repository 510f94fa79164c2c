#pragma once
// PIN verifiers: Argon2id strings made by libsodium ("$argon2id$v=19$m=...").
// A stored value not in that form is a plain PIN from an older hub or typed
// in by hand.
//
// Verification is memory-hard on purpose, so only a few run at a time (the
// others wait) and each is limited to 16 MiB; a verifier asking for more is
// refused. Verified PINs are remembered for a short while under a keyed
// hash (per-process random key), never in clear.

#include <string>
#include <string_view>

#include "base/result.h"

namespace tolvane::storage {

// A fresh verifier of the PIN (random salt). The installer seeds
// config.json with the same form.
Result<std::string> HashPIN(std::string_view pin);
// True when the text has the verifier form (as opposed to a plain PIN).
bool IsPINVerifier(std::string_view stored);
// True when the verifier is empty (no PIN set) or was made from exactly this
// PIN (no trimming, no case folding).
bool VerifyPIN(std::string_view verifier, std::string_view pin);

}  // namespace tolvane::storage
