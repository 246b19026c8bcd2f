/*
 * Resolves peers' host names on worker threads and hands the results back through a shared state.
 * Start files an entry and gives the thread a heap-allocated Lookup; Run resolves the name,
 * removes the entry and files the peer for TakeFound to collect. The entry decides whether an
 * answer still counts.
 */
#include "Swarm/PeerNameLookup.h"

#include <algorithm>

#include "Swarm/NetConn.h"
#include "System/Thread/Thread.h"

namespace Downloader {

struct PeerNameLookups::Lookup {
    std::shared_ptr<State> state;
    uint64_t id;
    PeerEntry peer;
};

PeerNameLookups::PeerNameLookups() : m_state(std::make_shared<State>()) {}

bool PeerNameLookups::Start(const PeerEntry& peer) {
    std::lock_guard<std::mutex> hold(m_state->lock);
    const Clock::time_point now = Clock::now();
    std::vector<Running>& running = m_state->running;
    // Expired lookups lose their entry here, when another is started; their threads run on but no
    // longer count towards kMaxRunning.
    running.erase(
        std::remove_if(running.begin(), running.end(),
                       [&](const Running& r) { return now - r.started >= std::chrono::milliseconds(kLimitMs); }),
        running.end());
    if (running.size() >= kMaxRunning) {
        return false;
    }
    // The thread looks for its entry only under the lock, so after this returns.
    auto* lookup = new Lookup{m_state, m_state->nextId++, peer};
    // Run frees the Lookup once a thread exists; without one, it must be freed here.
    if (!Thread::CreateSimple(&PeerNameLookups::Run, lookup, "PeerNameLookup")) {
        delete lookup;
        return false;
    }
    running.push_back({lookup->id, now});
    return true;
}

std::vector<PeerEntry> PeerNameLookups::TakeFound() {
    std::vector<PeerEntry> found;
    std::lock_guard<std::mutex> hold(m_state->lock);
    found.swap(m_state->found);
    return found;
}

uint32_t PeerNameLookups::Run(void* argument) {
    std::unique_ptr<Lookup> lookup(static_cast<Lookup*>(argument));
    const uint32_t address = Halvorix::Net::Conn::ResolveHost(lookup->peer.address.c_str());
    State& state = *lookup->state;
    // Locked only after resolving, so a slow name server holds up neither Start nor TakeFound.
    // Being declared after lookup, hold unlocks before lookup lets go of the State holding the
    // mutex.
    std::lock_guard<std::mutex> hold(state.lock);
    const auto counted =
        std::find_if(state.running.begin(), state.running.end(), [&](const Running& r) { return r.id == lookup->id; });
    if (counted == state.running.end()) {
        return 0;  // given up: the peer is gone
    }
    state.running.erase(counted);
    // Address 0 counts as not found: the entry is gone and the peer is dropped.
    if (address != 0) {
        sockaddr_in found;
        Halvorix::Net::Conn::MakeAddress(address, 0, found);
        lookup->peer.address = inet_ntoa(found.sin_addr);
        state.found.push_back(std::move(lookup->peer));
    }
    return 0;
}

}  // namespace Downloader
