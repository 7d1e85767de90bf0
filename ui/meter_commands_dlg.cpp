// The meter command buttons of the main dialog and the decoding of the meter's replies.
#include <cstddef>
#include <optional>

#include "meter/address_list.h"
#include "meter/exchange.h"
#include "meter/meter_commands.h"
#include "meter/reply_decoder.h"
#include "ui/command_controls.h"
#include "ui/korvane_dlg.h"
#include "ui/resource.h"
#include "ui/ui_text.h"

namespace meter = korvane::meter;

void CKorvaneDlg::SendMeterCommand(std::int32_t tag) {
    if (!PortOpen()) {
        MessageBox(UiText(IDS_OPEN_PORT_FIRST));
        return;
    }
    const meter::MeterCommandInfo* command = meter::FindCommand(tag);
    const CommandControls* controls = FindCommandControls(tag);
    CString address;
    CString value;
    if (!command->broadcast)
        GetDlgItemText(IDC_ADDRESS, address);
    if (controls->value != 0)
        GetDlgItemText(controls->value, value);
    const auto request = meter::BuildCommandRequest(tag, address.str(), value.str());
    // Only a parity text outside the list could fail here; the list never offers one.
    if (!request)
        return;
    m_comm.Write(request->bytes.data(), static_cast<DWORD>(request->length));
    ObserveExpiry();
    m_exchange.Sent(tag, request->Bytes(), meter::Exchange::Clock::now(),
                    m_dlgMonitor.ReplyTimeout(tag));
    m_dlgMonitor.Sent(request->Bytes(), tag);
    m_bBadFrameTold = false;
    m_bRegisterRequest = false;
    SetDlgItemText(controls->result, "");
    m_nLastCommand = tag;
}

std::optional<std::chrono::milliseconds> CKorvaneDlg::SendRegisterRequest(
    const meter::RegisterSpec& desc, std::span<const std::uint8_t> request) {
    if (!PortOpen() || request.empty())
        return std::nullopt;
    m_comm.Write(request.data(), static_cast<DWORD>(request.size()));
    ObserveExpiry();
    const std::chrono::milliseconds wait = m_dlgMonitor.RegisterReplyTimeout(request);
    m_exchange.SentRegisters(desc, request, meter::Exchange::Clock::now(), wait);
    m_dlgMonitor.SentRegisters(request);
    m_bBadFrameTold = false;
    m_bRegisterRequest = true;
    // No command's field waits for this reply.
    m_nLastCommand = meter::MC_NONE;
    return wait;
}

std::optional<std::uint8_t> CKorvaneDlg::MeterAddress() const {
    CString address;
    GetDlgItemText(IDC_ADDRESS, address);
    return meter::ParseAddress(address.str(), 1);
}

void CKorvaneDlg::OnReadMeterNumber() {
    SendMeterCommand(meter::MC_READ_METER_NUMBER);
}
void CKorvaneDlg::OnSetMeterNumber() {
    SendMeterCommand(meter::MC_SET_METER_NUMBER);
}
void CKorvaneDlg::OnReadBaudRate() {
    SendMeterCommand(meter::MC_READ_BAUD_RATE);
}
void CKorvaneDlg::OnSetBaudRate() {
    SendMeterCommand(meter::MC_SET_BAUD_RATE);
}
void CKorvaneDlg::OnReadParity() {
    SendMeterCommand(meter::MC_READ_PARITY);
}
void CKorvaneDlg::OnSetParity() {
    SendMeterCommand(meter::MC_SET_PARITY);
}
void CKorvaneDlg::OnReadCycleTime() {
    SendMeterCommand(meter::MC_READ_CYCLE_TIME);
}
void CKorvaneDlg::OnSetCycleTime() {
    SendMeterCommand(meter::MC_SET_CYCLE_TIME);
}
void CKorvaneDlg::OnReadEnergy() {
    SendMeterCommand(meter::MC_READ_ENERGY);
}
void CKorvaneDlg::OnClearEnergy() {
    SendMeterCommand(meter::MC_CLEAR_ENERGY);
}
void CKorvaneDlg::OnRelayTrip() {
    SendMeterCommand(meter::MC_RELAY_TRIP);
}
void CKorvaneDlg::OnRelayClose() {
    SendMeterCommand(meter::MC_RELAY_CLOSE);
}
void CKorvaneDlg::OnInitMeter() {
    SendMeterCommand(meter::MC_INIT_METER);
}

namespace {

// What a command's field shows: the value or parity name as the meter library writes it,
// and the verdicts in the window's language.
CString ResultText(const meter::ReplyOutcome& outcome) {
    switch (outcome.kind) {
        case meter::ReplyOutcome::Kind::Success:
            return UiText(IDS_RESULT_SUCCESS);
        case meter::ReplyOutcome::Kind::Failure:
        case meter::ReplyOutcome::Kind::Exception:
            return UiText(IDS_RESULT_FAILURE);
        default:
            return outcome.text.c_str();
    }
}

}  // namespace

void CKorvaneDlg::DecodeReply(const BYTE* chunk, int length) {
    ObserveExpiry();
    m_exchange.DecideAs(m_nLastCommand);
    const std::optional<meter::ExchangeOutcome> decided = m_exchange.Received(
        {chunk, length > 0 ? static_cast<std::size_t>(length) : 0}, meter::Exchange::Clock::now());
    if (!decided)
        return;
    m_dlgMonitor.Observe(*decided);
    if (!decided->IsReply())
        return;  // the adapter's echo alone
    // The register window shows its own verdicts, a bad frame's too, as its poll goes on.
    if (m_bRegisterRequest) {
        m_dlgRegisters.Observe(*decided);
        return;
    }
    const meter::ReplyOutcome& outcome = decided->decision;
    if (outcome.HasText()) {
        SetDlgItemText(FindCommandControls(m_nLastCommand)->result, ResultText(outcome));
        return;
    }
    // While the monitor polls, its row with the verdict tells of the bad frame: a box would
    // stop the polling until the operator answered it, once a turn. A reply that the loss of
    // the device cut short is no fault of the meter's: the port-gone box that follows says
    // what happened.
    if (outcome.kind != meter::ReplyOutcome::Kind::BadFrame || m_dlgMonitor.IsRepeating() ||
        m_bBadFrameTold || m_comm.IsDeviceGone())
        return;
    m_bBadFrameTold = ShowReceiveBox(IDS_BAD_FRAME);
}

void CKorvaneDlg::ObserveExpiry() {
    m_dlgMonitor.CheckReply(meter::Exchange::Clock::now());
}
