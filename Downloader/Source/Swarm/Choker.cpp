/*
 * Shares out upload slots by going through the whole connection list again at each decision.
 * Connection events and the periodic cycle change the list or its order and then call Rechoke,
 * which unchokes the fastest interested peers from Preferred, fills up to the minimum and adds one
 * random pick. The list's order matters, since the filling starts at the front. Connections are
 * borrowed pointers and must be reported lost before they are destroyed.
 */
#include "Swarm/Choker.h"

#include <algorithm>
#include <utility>

#include "Glue/DownloaderUtil.h"

namespace Downloader {

Choker::Choker(const ChokerEngine& engine, uint32_t maxUploads, uint32_t minUploads)
    : m_engine(engine), m_maxUploads(maxUploads), m_minUploads(minUploads) {}

std::vector<ChokerConnection*> Choker::Preferred() {
    const bool finished = m_engine.IsFinished();
    std::vector<std::pair<double, ChokerConnection*>> rated;
    for (ChokerConnection* connection : m_connections) {
        if (!finished && connection->IsSnubbed())
            continue;
        if (connection->IsInterested())
            rated.emplace_back(finished ? connection->GetUploadRate() : connection->GetDownloadRate(), connection);
    }
    std::sort(rated.begin(), rated.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // Leaves one slot for the random pick in Rechoke: with a maximum of 4, six rated peers are cut
    // to 3, while three are all kept.
    if (rated.size() >= m_maxUploads)
        rated.resize(m_maxUploads == 0 ? 0 : m_maxUploads - 1);
    std::vector<ChokerConnection*> preferred;
    for (const auto& entry : rated)
        preferred.push_back(entry.second);
    return preferred;
}

void Choker::Rechoke() {
    const std::vector<ChokerConnection*> preferred = Preferred();
    uint32_t count = uint32_t(preferred.size());
    bool hit = false;
    const size_t r = m_connections.empty() ? 0 : size_t(RandomBelow(int32_t(m_connections.size())));
    const WatchState state = m_engine.GetWatchState();
    for (size_t i = 0; i < m_connections.size(); ++i) {
        ChokerConnection* connection = m_connections[i];
        bool unchoke = false;
        if (state == WatchState::kChokeAll) {
            unchoke = false;
        } else if (state == WatchState::kOneRandom) {
            unchoke = i == r;
        } else if (std::find(preferred.begin(), preferred.end(), connection) != preferred.end()) {
            unchoke = true;
        } else if (count < m_minUploads || (!hit && i == r)) {
            // An uninterested peer is unchoked without using up a slot, so the filling goes on to
            // later peers. Once an interested one is taken here, the random pick lapses.
            unchoke = true;
            if (connection->IsInterested()) {
                ++count;
                hit = true;
            }
        }
        if (unchoke)
            connection->Unchoke();
        else
            connection->Choke();
    }
}

void Choker::ConnectionMade(ChokerConnection* connection) {
    const int32_t count = int32_t(m_connections.size());
    const int32_t p = RandomInRange(-2, count + 1);
    // Draws of -2, -1 and 0 all mean the front, so newcomers land there more often and are reached
    // earlier by the filling.
    m_connections.insert(m_connections.begin() + std::max(p, 0), connection);
    Rechoke();
}

void Choker::ConnectionLost(ChokerConnection* connection) {
    const auto found = std::find(m_connections.begin(), m_connections.end(), connection);
    if (found == m_connections.end())
        return;
    // Erased before Rechoke, so the departing peer gets no slot; a new round is needed only if it
    // held one.
    m_connections.erase(found);
    if (connection->IsInterested() && !connection->IsChoked())
        Rechoke();
}

void Choker::Interested(ChokerConnection* connection) {
    if (!connection->IsChoked())
        Rechoke();
}

void Choker::NotInterested(ChokerConnection* connection) {
    if (!connection->IsChoked())
        Rechoke();
}

void Choker::PeriodicRechoke() {
    ++m_cycleCount;
    if (m_cycleCount % 3 == 0) {
        // Rotating keeps the cyclic order: if C is the first match in A B C D, the list becomes C
        // D A B.
        const auto first = std::find_if(m_connections.begin(), m_connections.end(),
                                        [](ChokerConnection* c) { return c->IsChoked() && c->IsInterested(); });
        if (first != m_connections.end())
            std::rotate(m_connections.begin(), first, m_connections.end());
    }
    Rechoke();
}

}  // namespace Downloader
