// The register window: a table of any holding or input registers of the meter the main
// dialog addresses, each read as its type in its byte order (meter/registers.h), polled
// every N seconds, written by editing its value after a question, and loaded from and
// saved to a register map file (meter/register_map.h), the one `korvane-cli registers poll`
// reads. It opens with the meter's own map. Its values go into such a file too, to be
// compared with a meter later and written back where they differ (存值, 恢复).
//
// It has no line of its own: each request goes out through the main dialog's open port and
// exchange (CKorvaneDlg::SendRegisterRequest), so the monitor lists it like any other, and
// the main dialog hands back each reply the exchange decided for it (Observe). One request
// is out at a time; a row whose reply does not come in its time is marked and the next
// goes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "meter/exchange.h"
#include "meter/register_map.h"
#include "meter/registers.h"
#include "platform/dialog/framework.h"

class CKorvaneDlg;

class CRegisterDlg : public CDialog {
public:
    explicit CRegisterDlg(CKorvaneDlg& main);

    // Makes the window (with the meter's own map the first time) and shows it, or brings
    // it to the front.
    void Open();

    // What the exchange decided for the request this window sent last.
    void Observe(const korvane::meter::ExchangeOutcome& outcome);
    // The port closed or went away: the poll ends, and nothing asked of that port (a read
    // queued, a write, a restore) goes to the port opened next.
    void PortClosed();

    // A row as the table holds it.
    struct Row {
        explicit Row(korvane::meter::RegisterSpec description) : desc(std::move(description)) {}
        korvane::meter::RegisterSpec desc;
        std::string value;   // as last read or written; empty before
        std::string status;  // the verdict on the last request, in the window's words
        std::string time;    // local clock time of the last reply
    };
    const std::vector<Row>& Rows() const { return m_rows; }
    // The table becomes these rows, values unread.
    void SetRows(const std::vector<korvane::meter::RegisterSpec>& descs);
    // Loads a register map file: a box names every row left out by its line; false (and
    // the table as it was) when the file cannot be read or no row of it can be trusted.
    bool LoadMap(const std::string& path);
    // Saves the table as a register map file; false with a box when that failed.
    bool SaveMap(const std::string& path);
    // Asks the question and, on yes, writes text to the row's registers, then reads them
    // back; false when the row cannot take it or the answer was no.
    bool WriteValue(std::size_t row, const std::string& text);
    bool IsPolling() const { return m_bPolling; }
    // Saves the table with the values read (none for a row not read) as a register map
    // file with a value column; false with a box when that failed.
    bool SaveValues(const std::string& path);
    // Loads such a file, reads every row from the meter and, where a writable row reads
    // other than the file, asks once, listing them, whether to write the file's values:
    // a line setting of the meter (number, parity or baud rate) last and not read back, as
    // the dialog's line no longer reaches the meter after it, and none of them when more
    // than one differs. False when the file cannot be loaded or the port is not open.
    bool RestoreValues(const std::string& path);

protected:
    BOOL OnInitDialog() override;
    // Enter closes nothing; Escape and the close box hide the window and stop the polling.
    void OnOK() override;
    void OnCancel() override;

    void OnPoll();
    void OnAdd();
    void OnEdit();
    void OnRemove();
    void OnWrite();
    void OnLoad();
    void OnSave();
    void OnSaveValues();
    void OnRestore();
    void OnTimer(UINT_PTR id);
    void OnSize(UINT type, int cx, int cy);
    void OnGetDispInfo(NMHDR* header, LRESULT* result);
    void OnDoubleClick(NMHDR* header, LRESULT* result);

    DECLARE_MESSAGE_MAP()

private:
    using Clock = korvane::meter::Exchange::Clock;

    // One request waiting to go: a read of a row, or a write of bytes to it.
    struct Job {
        explicit Job(std::uint64_t id, std::optional<std::vector<std::uint8_t>> data = {})
            : row(id), write(std::move(data)) {}
        std::uint64_t row;  // the row's id, which outlives edits of other rows
        std::optional<std::vector<std::uint8_t>> write;
    };

    CListCtrl* List() const;
    // The selected row, or none after a box that asks for one.
    std::optional<std::size_t> SelectedRow();
    std::optional<std::size_t> RowIndex(std::uint64_t id) const;
    void ShowRows();
    // Sends the next job unless one is out; a pass of the poll is over when none is left.
    void SendNext();
    // The job out now has its outcome: the status and, for a read, the value.
    void Finish(const std::string& status, const std::optional<std::string>& value);
    void StopPolling();
    // Puts the reads of every row in the queue.
    void QueuePass();
    // The dialog's port is open and its 表号 names a meter; else a box says which is not.
    bool LineReady();
    // A file to open or to save to, chosen in the system's file dialog.
    std::optional<std::string> ChooseFile(bool open);
    // The table from a register map file, told in boxes as LoadMap tells it.
    std::optional<korvane::meter::RegisterMap> LoadRows(const std::string& path);
    bool SaveText(const std::string& path, const std::string& text);
    // The restore's read pass is over: the rows that differ from the file, and the question.
    void CompareWithSaved();

    CKorvaneDlg& m_main;
    std::vector<Row> m_rows;
    std::vector<std::uint64_t> m_ids;  // one a row
    std::uint64_t m_nextId = 1;
    std::deque<Job> m_jobs;
    std::optional<Job> m_out;  // sent; its reply still to come
    bool m_bPolling = false;
    bool m_bRestoring = false;                                   // the read pass of a restore runs
    std::vector<std::pair<std::uint64_t, std::string>> m_saved;  // the file's values by row id
    bool m_bPlaced = false;
    bool m_bFilled = false;  // the meter's own map was put in once
    std::string m_strCell;
};
