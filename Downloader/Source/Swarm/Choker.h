#pragma once
// Which connected peers may download from us. The choker keeps its own order of connections and
// decides again whenever one comes, goes or changes interest while unchoked, and every ten
// seconds; the engine's no-progress watch switches it between normal choking and two restricted
// modes.
//
// Called on the session thread (messages and connection events inside the tick, the ten-second
// cycle under the connection manager's lock); no lock of its own.
#include <cstdint>
#include <vector>

namespace Downloader {

// The engine's no-progress watch. It starts at kNormal, from which the engine can reach each of
// the others.
enum class WatchState : uint32_t {
    kNormal = 0,     // preferred peers, the minimum count and one optimistic unchoke
    kChokeAll = 1,   // nothing downloaded for a while: every peer is choked
    kOneRandom = 2,  // a peer showed interest again: one peer at random is unchoked
};

// What the choker reads of the engine.
class ChokerEngine {
public:
    virtual ~ChokerEngine() = default;
    virtual bool IsFinished() const = 0;
    virtual WatchState GetWatchState() const = 0;
};

// One connection as the choker sees it: its upload side (our sending to the peer) and its
// download side (the peer's sending to us).
class ChokerConnection {
public:
    virtual ~ChokerConnection() = default;
    virtual bool IsInterested() const = 0;  // the peer wants our pieces
    virtual bool IsChoked() const = 0;      // we choke the peer
    virtual void Choke() = 0;
    virtual void Unchoke() = 0;
    virtual double GetUploadRate() = 0;
    virtual bool IsSnubbed() const = 0;
    virtual double GetDownloadRate() = 0;
};

class Choker {
public:
    Choker(const ChokerEngine& engine, uint32_t maxUploads, uint32_t minUploads);

    void SetMaxUploads(uint32_t count) { m_maxUploads = count; }
    void SetMinUploads(uint32_t count) { m_minUploads = count; }

    void ConnectionMade(ChokerConnection* connection);
    void ConnectionLost(ChokerConnection* connection);
    void Interested(ChokerConnection* connection);
    void NotInterested(ChokerConnection* connection);
    // Every ten seconds; every third cycle first brings a choked, interested peer to the front.
    void PeriodicRechoke();

    const std::vector<ChokerConnection*>& Connections() const { return m_connections; }

private:
    void Rechoke();
    std::vector<ChokerConnection*> Preferred();

    const ChokerEngine& m_engine;
    uint32_t m_maxUploads;
    uint32_t m_minUploads;
    std::vector<ChokerConnection*> m_connections;
    uint32_t m_cycleCount = 0;
};

}  // namespace Downloader
