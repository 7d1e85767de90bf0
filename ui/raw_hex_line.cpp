// The raw hex line of the main dialog: typed hex digits out, received bytes in.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "meter/hex_text.h"
#include "meter/meter_commands.h"
#include "ui/korvane_dlg.h"
#include "ui/resource.h"
#include "ui/ui_text.h"

using korvane::meter::BytesToHex;
using korvane::meter::HexToBytes;

namespace {

// The most one notification takes out of the receive queue: a line that never falls silent
// would otherwise keep the handler, and the window, from ever returning.
constexpr DWORD kReceiveBudget = 16 * 1024;

}  // namespace

void CKorvaneDlg::OnSend() {
    if (!PortOpen()) {
        MessageBox(UiText(IDS_OPEN_PORT_FIRST));
        return;
    }
    UpdateData(TRUE);
    const int length = m_strSend.GetLength();
    std::vector<char> buffer(2 * static_cast<std::size_t>(length) + 1);
    std::memcpy(buffer.data(), m_strSend.GetString(), static_cast<std::size_t>(length) + 1);
    const DWORD count = HexToBytes(buffer.data());
    m_comm.Write(buffer.data(), count);
    const std::span<const std::uint8_t> sent{reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                             count};
    ObserveExpiry();
    // The raw line's bytes start no wait of their own; their echo is still looked for.
    m_exchange.Wrote(sent);
    m_dlgMonitor.Sent(sent, korvane::meter::MC_NONE);
    if (count != 0)
        m_bBadFrameTold = false;
}

LRESULT CKorvaneDlg::OnCommReceive(WPARAM wParam, LPARAM lParam) {
    if (lParam == kReceiveTurn)
        m_bReceiveRepost = false;
    else if (m_bReceiveRepost)
        return 1;
    // While a port connects, what comes is an earlier port's, or waits in the queue for the
    // open's end (OnPortOpenDone).
    if (m_pendingOpen || wParam != static_cast<WPARAM>(static_cast<LPARAM>(m_comm.m_nPort)))
        return 1;
    UpdateData(TRUE);
    CString display;
    BYTE chunk[1024];
    std::vector<char> hex;
    DWORD taken = 0;
    for (;;) {
        const DWORD count = m_comm.Read(chunk);
        taken += count;
        // 1004 shows the echo with the rest: it shows what came in.
        DecodeReply(chunk, static_cast<int>(count));
        hex.resize(3 * static_cast<std::size_t>(count) + 1);
        BytesToHex(chunk, count, hex.data());
        display += hex.data();
        if ((m_comm.m_dwOptions & OPT_RX_QUEUE) == 0)
            break;
        if (m_comm.m_rxQueue.LockedSize() == 0)
            break;
        if (taken >= kReceiveBudget) {
            // The rest after whatever else waits, the close button too.
            m_bReceiveRepost = PostMessage(SPN_RECEIVE, wParam, kReceiveTurn) != FALSE;
            break;
        }
    }
    SetDlgItemText(IDC_RECEIVE_TEXT, display);
    UpdateData(FALSE);
    return 1;
}
