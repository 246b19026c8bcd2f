/*
 * Checks the downloader's Windows-facing helpers: the TCP connection table, events that can be
 * created once per name, and the user, computer and disk queries. The TCP tests either read the
 * host's own table or write a text table to a temporary file and switch the platform layer to it.
 * That switch is shared by the whole process, so those tests hold a guard that undoes it when they
 * end. The snapshot function is tried within its row limit and beyond it, and GetTcpTable is
 * called directly where the raw rows or sizes matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "Platform/Core/Handle.h"
#include "Platform/Net/IpHelper.h"
#include "Platform/Core/LastError.h"
#include "Platform/Net/Winsock.h"
#include "Support/PeakMemory.h"
#include "Support/TempFolder.h"
#include "System/Net/Net.h"
#include "Win32/DownloaderWin32.h"

namespace {

// Restores the host's table when a test that replaced it ends.
struct TcpSource {
    // A null source selects the host's table again. The guard is declared after the temporary
    // folder, so it is destroyed first and the source stops pointing at the file before the folder
    // goes.
    ~TcpSource() { Platform::SetTcpTableSource(nullptr); }
};

TEST(DownloaderWin32, TcpTableShowsOurListeningSocket) {
    Net::Startup();
    SOCKET socket = INVALID_SOCKET;
    // Port 0 lets the system choose a free port, which getsockname then reports; a fixed port
    // could already be in use.
    ASSERT_TRUE(Net::Listen(0, socket, false, 4, 0, 0));
    sockaddr_in address{};
    int length = sizeof address;
    ASSERT_EQ(getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const uint32_t port = ntohs(address.sin_port);
    // The host's table, read directly: a busy machine has more rows than the snapshot takes.
    DWORD size = 0;
    // With no buffer and a size of 0 the call fails but stores the size it needs, which the loop
    // below starts from.
    ASSERT_EQ(GetTcpTable(nullptr, &size, TRUE), ERROR_INSUFFICIENT_BUFFER);
    std::vector<uint8_t> buffer;
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    // Again with the size the last answer gave: other processes open connections meanwhile.
    for (int attempt = 0; attempt < 20 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        // Room for 64 more rows covers connections opened between two calls. A call that still
        // fails updates the size, so the next attempt starts from the newer need.
        size += 64 * sizeof(MIB_TCPROW);
        buffer.assign(size, 0);
        result = GetTcpTable(reinterpret_cast<PMIB_TCPTABLE>(buffer.data()), &size, TRUE);
    }
    ASSERT_EQ(result, 0u);
    PMIB_TCPTABLE table = reinterpret_cast<PMIB_TCPTABLE>(buffer.data());
    bool found = false;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW& row = table->table[i];
        // The row keeps the port in network order in the low 16 bits of a DWORD, so it is narrowed
        // before ntohs turns it round.
        if (ntohs(static_cast<u_short>(row.dwLocalPort)) == port && row.dwState == MIB_TCP_STATE_LISTEN) {
            found = true;
            EXPECT_EQ(row.dwLocalAddr, htonl(0x7F000001u));  // loopback, in network order
        }
    }
    EXPECT_TRUE(found) << port;
    closesocket(socket);
}

std::string Row(unsigned slot, const char* local, const char* remote, const char* state) {
    char line[160];
    std::snprintf(line, sizeof line, "%4u: %s %s %s 00000000:00000000 00:00000000 00000000 0 0 1 1 0\n", slot, local,
                  remote, state);
    return line;
}

TEST(DownloaderWin32, TcpTableRowsAndItsLimit) {
    TestSupport::TempFolder folder;
    TcpSource restore;
    const std::string header = "  sl  local_address rem_address   st tx_queue rx_queue\n";
    {
        // The inner scope closes the stream, so the rows are on disk before the snapshot reads
        // them.
        std::ofstream out(folder.Join("tcp"));
        out << header << Row(0, "0100007F:1F90", "0200000A:0050", "0A")  // listening: no remote end
            << Row(1, "0100007F:1A0B", "0200000A:01BB", "01");
    }
    Platform::SetTcpTableSource(folder.Join("tcp").c_str());
    std::vector<TcpTableRow> rows;
    ASSERT_TRUE(Downloader::GetTcpTableSnapshot(rows));
    ASSERT_EQ(rows.size(), 2u);
    // The file's state codes become the Windows ones: 0A gives 2 (listening) and 01 gives 5
    // (established).
    EXPECT_EQ(rows[0].state, 2u);
    EXPECT_EQ(rows[0].localPort, 8080u);
    EXPECT_EQ(rows[0].remoteAddress, 0u);
    EXPECT_EQ(rows[0].remotePort, 0u);
    EXPECT_EQ(rows[1].state, 5u);
    EXPECT_EQ(rows[1].remoteAddress, htonl(0x0A000002u));
    EXPECT_EQ(rows[1].remotePort, 443u);
    {
        std::ofstream out(folder.Join("tcp"));
        out << header;
        for (unsigned i = 0; i < 1025; ++i) {
            out << Row(i, "0100007F:1F90", "0200000A:0050", "01");
        }
    }
    // Emptied first, so that the check below shows the refused snapshot left no rows behind.
    rows.clear();
    EXPECT_FALSE(Downloader::GetTcpTableSnapshot(rows));
    EXPECT_TRUE(rows.empty());
}

// Every connect asks for the table, and a busy host holds tens of thousands of sockets in
// TIME-WAIT: reading it costs the caller's table and the read buffer, not copies of the rows.
TEST(DownloaderWin32, AHostOfManySocketsIsReadIntoTheCallersTableAlone) {
    TestSupport::TempFolder folder;
    TcpSource restore;
    constexpr unsigned kRows = 60000;
    {
        std::ofstream out(folder.Join("tcp"));
        out << "  sl  local_address rem_address   st tx_queue rx_queue\n";
        for (unsigned i = 0; i < kRows; ++i) {
            out << Row(i, "0100007F:1F90", "0200000A:0050", "06");
        }
    }
    Platform::SetTcpTableSource(folder.Join("tcp").c_str());
    std::vector<TcpTableRow> rows;
    TestSupport::PeakMemory peak;
    EXPECT_FALSE(Downloader::GetTcpTableSnapshot(rows));  // more rows than the snapshot takes
    // With 20-byte rows after a 4-byte count, 60000 rows come to 1,200,004 bytes. The allowance on
    // top is 3 * 2^19 bytes, which is 1.5 MiB.
    const uint64_t table = offsetof(MIB_TCPTABLE, table) + uint64_t(kRows) * sizeof(MIB_TCPROW);
    EXPECT_LT(peak.Peak(), table + (uint64_t(3) << 19)) << "the table itself is " << table << " bytes";
    DWORD size = 0;
    ASSERT_EQ(GetTcpTable(nullptr, &size, TRUE), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, table);
    size -= sizeof(MIB_TCPROW);  // one row short: the size it needs, and nothing written past it
    // The buffer really has room for the full table although the call is told one row less. The
    // last row keeps its 0xAB fill, so a write past the stated size would show.
    std::vector<uint8_t> buffer(size + sizeof(MIB_TCPROW), 0xAB);
    PMIB_TCPTABLE shortTable = reinterpret_cast<PMIB_TCPTABLE>(buffer.data());
    EXPECT_EQ(GetTcpTable(shortTable, &size, TRUE), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, table);
    EXPECT_TRUE(std::all_of(buffer.end() - sizeof(MIB_TCPROW), buffer.end(), [](uint8_t b) { return b == 0xAB; }));
    // The failed call left the full size in the variable, which matches the buffer's real length,
    // so the same buffer now takes the whole table.
    ASSERT_EQ(GetTcpTable(shortTable, &size, TRUE), 0u);
    EXPECT_EQ(shortTable->dwNumEntries, kRows);
    EXPECT_EQ(shortTable->table[kRows - 1].dwState, DWORD(MIB_TCP_STATE_TIME_WAIT));
}

// The name stays taken while the first handle is open, and closing that handle frees it for the
// next caller. A second request returns null rather than another handle to the same event.
TEST(DownloaderWin32, NamedEventOnlyOnce) {
    HANDLE first = Downloader::CreateNamedEventOnce("Halvorix\\folder-lock");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Downloader::CreateNamedEventOnce("Halvorix$folder-lock"), nullptr);  // '\' became '$'
    EXPECT_EQ(Downloader::CreateNamedEventOnce("Halvorix\\folder-lock"), nullptr);
    ASSERT_TRUE(CloseHandle(first));
    HANDLE again = Downloader::CreateNamedEventOnce("Halvorix\\folder-lock");
    EXPECT_NE(again, nullptr);
    (void)CloseHandle(again);
}

TEST(DownloaderWin32, NamesAndFreeSpace) {
    EXPECT_NE(Downloader::GetUserNameText(), "<unknown>");
    EXPECT_FALSE(Downloader::GetComputerNameText().empty());
    EXPECT_GT(Downloader::GetFreeDiskSpace("/tmp/x"), 0u);
}

}  // namespace
