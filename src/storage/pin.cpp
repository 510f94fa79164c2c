#include "storage/pin.h"

#include <sodium.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "base/strings.h"

namespace tolvane::storage {
namespace {

// Argon2id costs: 16 MiB and three passes keep one verification in the tens
// of milliseconds while staying within the recommended strength for that
// memory size.
constexpr unsigned long long kOpsLimit = 3;
constexpr size_t kMemLimit = 16u * 1024 * 1024;
// Verifiers from elsewhere (the installer, a hand-edited file) name their own
// costs; anything above these would let one request take too much.
constexpr unsigned long long kMaxMemKiB = kMemLimit / 1024;
constexpr unsigned long long kMaxPasses = 10;
// At most this many hashings run at once; a storm of wrong PINs queues here
// instead of taking 16 MiB per request.
constexpr int kMaxConcurrent = 2;
// No PIN a person types is this long; longer texts are refused unhashed.
constexpr size_t kMaxPINBytes = 1024;
constexpr auto kCacheTTL = std::chrono::minutes(10);
constexpr size_t kCacheMax = 1024;
constexpr std::string_view kPrefix = "$argon2id$";

bool sodiumReady() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

class Gate {
 public:
  void Enter() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return busy_ < kMaxConcurrent; });
    ++busy_;
  }
  void Leave() {
    {
      std::lock_guard lk(mu_);
      --busy_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int busy_ = 0;
};

Gate& gate() {
  static Gate g;
  return g;
}

struct GateHold {
  GateHold() { gate().Enter(); }
  ~GateHold() { gate().Leave(); }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;
};

using CacheKey = std::array<unsigned char, crypto_generichash_BYTES>;

// Verified (verifier, PIN) pairs, remembered only as a keyed hash whose key
// is random per process, so neither the PIN nor a plain hash of it is kept.
class VerifiedCache {
 public:
  VerifiedCache() { randombytes_buf(key_.data(), key_.size()); }

  CacheKey KeyFor(std::string_view verifier, std::string_view pin) const {
    CacheKey out{};
    crypto_generichash_state st;
    crypto_generichash_init(&st, key_.data(), key_.size(), out.size());
    uint64_t vlen = verifier.size();
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(&vlen), sizeof vlen);
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(pin.data()), pin.size());
    crypto_generichash_final(&st, out.data(), out.size());
    return out;
  }

  bool Has(const CacheKey& k) {
    std::lock_guard lk(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) return false;
    if (it->second <= Clock::now()) {
      m_.erase(it);
      return false;
    }
    return true;
  }

  void Put(const CacheKey& k) {
    std::lock_guard lk(mu_);
    auto now = Clock::now();
    if (m_.size() >= kCacheMax) {
      for (auto it = m_.begin(); it != m_.end();) it = it->second <= now ? m_.erase(it) : std::next(it);
    }
    if (m_.size() >= kCacheMax) {
      auto oldest = m_.begin();
      for (auto it = m_.begin(); it != m_.end(); ++it)
        if (it->second < oldest->second) oldest = it;
      m_.erase(oldest);
    }
    m_[k] = now + kCacheTTL;
  }

 private:
  using Clock = std::chrono::steady_clock;
  std::array<unsigned char, crypto_generichash_KEYBYTES> key_{};
  std::mutex mu_;
  std::map<CacheKey, Clock::time_point> m_;
};

VerifiedCache& cache() {
  static VerifiedCache c;
  return c;
}

// Reads "m=<KiB>,t=<passes>,p=<lanes>" from "$argon2id$v=19$m=...,t=...,p=...$salt$hash".
bool costsAcceptable(std::string_view v) {
  auto pos = v.find("$m=");
  if (pos == std::string_view::npos) return false;
  auto rest = v.substr(pos + 1);
  rest = rest.substr(0, rest.find('$'));
  unsigned long long m = 0, t = 0, p = 0;
  bool haveM = false, haveT = false, haveP = false;
  for (const auto& part : Split(rest, ',')) {
    if (part.size() < 3 || part[1] != '=') return false;
    unsigned long long val = 0;
    for (char c : part.substr(2)) {
      if (c < '0' || c > '9' || val > 1'000'000'000ULL) return false;
      val = val * 10 + static_cast<unsigned>(c - '0');
    }
    switch (part[0]) {
      case 'm': m = val, haveM = true; break;
      case 't': t = val, haveT = true; break;
      case 'p': p = val, haveP = true; break;
      default: return false;
    }
  }
  return haveM && haveT && haveP && m <= kMaxMemKiB && t >= 1 && t <= kMaxPasses && p == 1;
}

}  // namespace

Result<std::string> HashPIN(std::string_view pin) {
  if (!sodiumReady()) return Fail("не удалось инициализировать libsodium");
  if (pin.size() > kMaxPINBytes) return Fail("PIN слишком длинный");
  char out[crypto_pwhash_STRBYTES];
  int rc;
  {
    GateHold hold;
    rc = crypto_pwhash_str_alg(out, pin.data(), pin.size(), kOpsLimit, kMemLimit, crypto_pwhash_ALG_ARGON2ID13);
  }
  if (rc != 0) return Fail("не удалось вычислить хеш PIN");
  return std::string(out);
}

bool IsPINVerifier(std::string_view stored) { return HasPrefix(stored, kPrefix); }

bool VerifyPIN(std::string_view verifier, std::string_view pin) {
  if (verifier.empty()) return true;
  if (!IsPINVerifier(verifier)) {
    // A plain PIN that could not be turned into a verifier yet: compare
    // exactly, in time independent of where the texts differ.
    return verifier.size() == pin.size() && sodium_memcmp(verifier.data(), pin.data(), pin.size()) == 0;
  }
  if (pin.size() > kMaxPINBytes || verifier.size() >= crypto_pwhash_STRBYTES) return false;
  if (!sodiumReady() || !costsAcceptable(verifier)) return false;
  auto key = cache().KeyFor(verifier, pin);
  if (cache().Has(key)) return true;
  std::string v(verifier);  // NUL-terminated for libsodium
  int rc;
  {
    GateHold hold;
    rc = crypto_pwhash_str_verify(v.c_str(), pin.data(), pin.size());
  }
  if (rc != 0) return false;
  cache().Put(key);
  return true;
}

}  // namespace tolvane::storage
