// sim_state.cpp - sessions, login blocking, tasks and fault draws.
#include "sim_state.h"

#include <sys/random.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {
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
    for (size_t i = 0; i < kSidLength; ++i) s[i] = kSidAlphabet[raw[i] & 63];
    return s;
}

SimState::SimState(Config c) : cfg(std::move(c)), rng_(cfg.seed) {}

void SimState::reap_locked() {
    if (cfg.session_idle <= 0) return;
    auto now = std::chrono::steady_clock::now();
    auto idle = std::chrono::seconds(cfg.session_idle);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (now - it->second.last_used >= idle)
            it = sessions_.erase(it);
        else
            ++it;
    }
}

std::string SimState::new_session(const std::string &account, const std::string &app) {
    std::string sid = random_sid();
    std::lock_guard<std::mutex> g(mu);
    sessions_[sid] = Session{account, app, std::chrono::steady_clock::now()};
    return sid;
}

std::string SimState::touch_session(const std::string &sid) {
    if (expire_requested.exchange(false)) expire_sessions("");
    std::lock_guard<std::mutex> g(mu);
    reap_locked();
    auto it = sessions_.find(sid);
    if (it == sessions_.end()) return "";
    it->second.last_used = std::chrono::steady_clock::now();
    return it->second.account;
}

bool SimState::end_session(const std::string &sid) {
    std::lock_guard<std::mutex> g(mu);
    return sessions_.erase(sid) > 0;
}

size_t SimState::expire_sessions(const std::string &account) {
    std::lock_guard<std::mutex> g(mu);
    size_t n = 0;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (account.empty() || it->second.account == account) {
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

bool SimState::ip_blocked(const std::string &ip) {
    std::lock_guard<std::mutex> g(mu);
    auto it = fails_.find(ip);
    if (it == fails_.end() || !it->second.blocked) return false;
    if (cfg.block_seconds > 0 &&
        std::chrono::steady_clock::now() - it->second.blocked_at >=
            std::chrono::seconds(cfg.block_seconds)) {
        fails_.erase(it);
        return false;
    }
    return true;
}

void SimState::login_failed(const std::string &ip) {
    std::lock_guard<std::mutex> g(mu);
    Fails &f = fails_[ip];
    ++f.count;
    if (cfg.block_after > 0 && f.count >= cfg.block_after && !f.blocked) {
        f.blocked = true;
        f.blocked_at = std::chrono::steady_clock::now();
    }
}

void SimState::unblock() {
    std::lock_guard<std::mutex> g(mu);
    fails_.clear();
}

std::string SimState::add_task(Task t) {
    std::lock_guard<std::mutex> g(mu);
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
    const Faults &f = cfg.faults;
    if (!f.apis.empty() && std::find(f.apis.begin(), f.apis.end(), api) == f.apis.end())
        return Fault::none;
    double total = f.http500 + f.http502 + f.http429 + f.truncate + f.non_json;
    if (total <= 0) return Fault::none;
    double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
    double edge = 0;
    const std::pair<double, Fault> order[] = {
        {f.http500, Fault::http500}, {f.http502, Fault::http502}, {f.http429, Fault::http429},
        {f.truncate, Fault::truncate}, {f.non_json, Fault::non_json}};
    for (const auto &[rate, kind] : order) {
        edge += rate;
        if (rate > 0 && u < edge) return kind;
    }
    return Fault::none;
}

int SimState::latency_ms() {
    std::lock_guard<std::mutex> g(mu);
    return cfg.faults.latency_ms;
}

void SimState::set_faults(const Faults &f) {
    std::lock_guard<std::mutex> g(mu);
    cfg.faults = f;
}

Faults SimState::faults() {
    std::lock_guard<std::mutex> g(mu);
    return cfg.faults;
}

}  // namespace sim
