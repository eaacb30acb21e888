// sim_state.cpp - sessions, login blocking, tasks and fault draws.
#include "sim_state.h"

#include <sys/random.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {
// Keeps the simulator's sessions, one-time codes, device tokens, login failures, tasks and fault
// settings in memory behind one mutex. A session id enters sessions_ at login, is refreshed by
// touch_session, and moves to dead_ when it is ended, where dead_session_code later looks it up.
// Idle sessions are only removed when touch_session or session_count runs. Helpers ending in
// _locked expect mu to be held already; the other methods that lock take it themselves, and since
// it is not recursive they must not call one another while holding it.
constexpr char kSidAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr size_t kSidLength = 86;
}  // namespace

std::string random_sid() {
    unsigned char raw[kSidLength];
    size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0) throw std::runtime_error("getrandom failed");
        got += static_cast<size_t>(n);
    }
    std::string s(kSidLength, 'A');
    // The alphabet has 64 characters, so the low six bits pick each one equally often: byte 200
    // gives index 8, 'I'.
    for (size_t i = 0; i < kSidLength; ++i) s[i] = kSidAlphabet[raw[i] & 63];
    return s;
}

// cfg is declared before rng_, so it is already filled when the seed is read; c has been moved
// from by then.
SimState::SimState(Config c) : cfg(std::move(c)), rng_(cfg.seed) {
    for (const auto &a : cfg.accounts)
        if (!a.otp.empty()) otp_[a.name].code = a.otp;
}

// Ended ids are remembered so that they draw the chosen dead-session code;
// the set is bounded, and an id forgotten from it answers 119 like one that
// was never handed out.
constexpr size_t kMaxDead = 1 << 16;

void SimState::bury_locked(const std::string &sid) {
    // At 65536 ids the whole set is dropped, not just the oldest; the id being buried now is
    // inserted afterwards and so survives.
    if (dead_.size() >= kMaxDead) dead_.clear();
    dead_.insert(sid);
}

// The limit is inclusive: with session_idle 60, a session last used exactly 60 seconds ago is
// ended.
void SimState::reap_locked() {
    if (cfg.session_idle <= 0) return;
    auto now = std::chrono::steady_clock::now();
    auto idle = std::chrono::seconds(cfg.session_idle);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (now - it->second.last_used >= idle) {
            // Bury first: erase destroys the key that it->first refers to.
            bury_locked(it->first);
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
}

std::string SimState::new_session(const std::string &account, const std::string &app,
                                  const std::string &ip) {
    std::string sid = random_sid();
    std::lock_guard<std::mutex> g(mu);
    sessions_[sid] = Session{account, app, ip, std::chrono::steady_clock::now()};
    return sid;
}

void SimState::count_login(const std::string &account) {
    std::lock_guard<std::mutex> g(mu);
    ++logins_by_account_[account];
}

std::map<std::string, uint64_t> SimState::logins_by_account() {
    std::lock_guard<std::mutex> g(mu);
    return logins_by_account_;
}

std::string SimState::touch_session(const std::string &sid, std::string *ip) {
    // exchange clears the flag, so one request causes one expiry. This must stay above the lock,
    // because expire_sessions takes mu itself.
    if (expire_requested.exchange(false)) expire_sessions("");
    std::lock_guard<std::mutex> g(mu);
    // Reaping before the lookup keeps an overdue session from being revived by the refresh below.
    reap_locked();
    auto it = sessions_.find(sid);
    if (it == sessions_.end()) return "";
    it->second.last_used = std::chrono::steady_clock::now();
    if (ip) *ip = it->second.ip;
    return it->second.account;
}

bool SimState::end_session(const std::string &sid) {
    std::lock_guard<std::mutex> g(mu);
    // Only an id that was live gets buried, so an unknown one keeps answering 119.
    if (sessions_.erase(sid) == 0) return false;
    bury_locked(sid);
    return true;
}

size_t SimState::expire_sessions(const std::string &account) {
    std::lock_guard<std::mutex> g(mu);
    size_t n = 0;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (account.empty() || it->second.account == account) {
            bury_locked(it->first);
            it = sessions_.erase(it);
            ++n;
        } else {
            ++it;
        }
    }
    return n;
}

size_t SimState::session_count() {
    std::lock_guard<std::mutex> g(mu);
    reap_locked();
    return sessions_.size();
}

int SimState::dead_session_code(const std::string &api, const std::string &sid) {
    std::lock_guard<std::mutex> g(mu);
    if (sid.empty() || !dead_.count(sid)) return 119;
    auto it = cfg.dead_codes.find(api);
    // An API without its own code falls back to the "" entry, and to 119 if that is absent too.
    if (it == cfg.dead_codes.end()) it = cfg.dead_codes.find("");
    return it == cfg.dead_codes.end() ? 119 : it->second;
}

void SimState::set_dead_code(const std::string &api, int code) {
    std::lock_guard<std::mutex> g(mu);
    // Codes set earlier for single APIs would otherwise hide the new default. Setting "" and then
    // one API keeps both; the reverse order leaves only the default.
    if (api.empty()) cfg.dead_codes.clear();
    cfg.dead_codes[api] = code;
}

const Account *SimState::account(const std::string &name) const {
    for (const auto &a : cfg.accounts)
        if (a.name == name) return &a;
    return nullptr;
}

namespace {

// The code after `used` codes of an account whose first code is `first`: a
// fixed sequence, so a test can also work it out without asking.
std::string nth_code(const std::string &first, uint64_t used) {
    if (used == 0) return first;
    uint64_t h = 1469598103934665603ULL;  // FNV-1a of the first code, then mixed with the count
    for (unsigned char c : first) h = (h ^ c) * 1099511628211ULL;
    uint64_t z = h + used * 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    // A first code of 6 to 8 characters keeps its length; any other length yields 6 digits.
    size_t digits = first.size() >= 6 && first.size() <= 8 ? first.size() : 6;
    std::string out(digits, '0');
    // Fills from the right, so leading zeros stay: a z ending in 001234 gives "001234" for six
    // digits.
    for (size_t i = digits; i-- > 0; z /= 10) out[i] = static_cast<char>('0' + z % 10);
    return out;
}

}  // namespace

std::string SimState::current_otp(const std::string &account) {
    std::lock_guard<std::mutex> g(mu);
    auto it = otp_.find(account);
    return it == otp_.end() ? std::string() : it->second.code;
}

bool SimState::use_otp(const std::string &account, const std::string &code) {
    std::lock_guard<std::mutex> g(mu);
    auto it = otp_.find(account);
    // A wrong code changes nothing. Check and replacement happen under one lock, so two threads
    // cannot both spend the same code.
    if (it == otp_.end() || code.empty() || code != it->second.code) return false;
    const Account *a = this->account(account);
    // The next code is derived from the configured first code and the raised count, not from the
    // code just used.
    it->second.code = nth_code(a ? a->otp : code, ++it->second.used);
    return true;
}

std::string SimState::issue_device_token(const std::string &account, const std::string &device_name) {
    std::string token = random_sid().substr(0, 43);
    std::lock_guard<std::mutex> g(mu);
    devices_[token] = Device{account, device_name};
    return token;
}

bool SimState::device_trusted(const std::string &account, const std::string &device_name,
                              const std::string &token) {
    std::lock_guard<std::mutex> g(mu);
    auto it = devices_.find(token);
    // The token alone is not enough: it must come with the account and device name it was issued
    // for.
    return it != devices_.end() && it->second.account == account && it->second.name == device_name;
}

size_t SimState::revoke_device_tokens() {
    std::lock_guard<std::mutex> g(mu);
    size_t n = devices_.size();
    devices_.clear();
    return n;
}

bool SimState::ip_blocked(const std::string &ip) {
    std::lock_guard<std::mutex> g(mu);
    auto it = fails_.find(ip);
    if (it == fails_.end() || !it->second.blocked) return false;
    if (cfg.block_seconds > 0 &&
        std::chrono::steady_clock::now() - it->second.blocked_at >=
            std::chrono::seconds(cfg.block_seconds)) {
        // Erasing the entry also resets the count, so the address gets the full number of attempts
        // again.
        fails_.erase(it);
        return false;
    }
    return true;
}

void SimState::login_failed(const std::string &ip) {
    std::lock_guard<std::mutex> g(mu);
    Fails &f = fails_[ip];
    ++f.count;
    // Failures during a block leave blocked_at alone and so do not prolong it. With block_after 3,
    // the third failure starts the block.
    if (cfg.block_after > 0 && f.count >= cfg.block_after && !f.blocked) {
        f.blocked = true;
        f.blocked_at = std::chrono::steady_clock::now();
    }
}

void SimState::unblock() {
    std::lock_guard<std::mutex> g(mu);
    // Also forgets the failures of addresses that were not blocked yet.
    fails_.clear();
}

std::string SimState::add_task(Task t) {
    std::lock_guard<std::mutex> g(mu);
    // Numbered under the lock, so ids are unique and start at dbid_1.
    t.id = "dbid_" + std::to_string(next_task_++);
    tasks_.push_back(t);
    return t.id;
}

size_t SimState::task_count() {
    std::lock_guard<std::mutex> g(mu);
    return tasks_.size();
}

std::vector<Task> SimState::tasks() {
    std::lock_guard<std::mutex> g(mu);
    return tasks_;
}

SimState::Fault SimState::draw_fault(const std::string &api) {
    std::lock_guard<std::mutex> g(mu);
    Faults &f = cfg.faults;
    // APIs outside the list return before the generator is touched, so their calls do not shift
    // the seeded sequence of draws.
    if (!f.apis.empty() && std::find(f.apis.begin(), f.apis.end(), api) == f.apis.end())
        return Fault::none;
    if (f.count == 0) return Fault::none;
    const std::pair<double, Fault> order[] = {
        {f.http500, Fault::http500},   {f.http502, Fault::http502}, {f.http503, Fault::http503},
        {f.http504, Fault::http504},   {f.http429, Fault::http429}, {f.truncate, Fault::truncate},
        {f.non_json, Fault::non_json}};
    double total = 0;
    for (const auto &o : order) total += o.first;
    if (total <= 0) return Fault::none;
    // One draw is compared with the running sum of the rates, so at most one fault results. With
    // http500 0.1 and http503 0.2, a draw of 0.25 passes the edge at 0.1 and falls below 0.3:
    // http503. If the rates add up to more than 1, kinds late in the order lose part or all of
    // their share.
    double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
    double edge = 0;
    for (const auto &[rate, kind] : order) {
        edge += rate;
        if (rate > 0 && u < edge) {
            // A negative count means no limit and must stay as it is; a positive one runs down to
            // 0, which stops the faults.
            if (f.count > 0) --f.count;
            return kind;
        }
    }
    return Fault::none;
}

int SimState::latency_ms() {
    std::lock_guard<std::mutex> g(mu);
    return cfg.faults.latency_ms;
}

void SimState::set_faults(const Faults &f) {
    std::lock_guard<std::mutex> g(mu);
    // Replaces the remaining count along with the rates; the generator carries on without being
    // reseeded.
    cfg.faults = f;
}

Faults SimState::faults() {
    std::lock_guard<std::mutex> g(mu);
    return cfg.faults;
}

}  // namespace sim
