#include "report/load_output.h"

#include <charconv>

#include "report/escape.h"

namespace zr::report {

namespace {

void appendNumber(std::string& out, uint64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void appendElement(std::string& out, std::string_view open, uint32_t value,
                   std::string_view close) {
  out.append(open);
  appendNumber(out, value);
  out.append(close);
}

int64_t secondOf(int64_t micros) {
  int64_t seconds = micros / 1'000'000;
  if (micros % 1'000'000 < 0) --seconds;
  return seconds;
}

}  // namespace

void PrintHeader(const Output& out, std::string_view user_filter, bool csv) {
  constexpr std::string_view kColumns =
      "Time,Cpu,CpuL,CpuF,Swap,SwapL,SwapF,Mem,MemL,MemF,Nproc,NprocL,NprocF";
  std::string line = user_filter.empty() ? "Id," : "";
  line.append(kColumns);
  line += '\n';
  if (csv) {
    std::fwrite(line.data(), 1, line.size(), out.file);
  } else if (out.IsTable()) {
    for (char& c : line) {
      if (c == ',') c = '\t';
    }
    out.table->Write(line);
  }
}

void AppendIsp(std::string& line, const store::LoadStats& row) {
  appendElement(line, "<CPU>", row.Cpu, "</CPU>");
  appendElement(line, "<CPUL>", row.CpuLimit, "</CPUL>");
  appendElement(line, "<CPUF>", row.CpuFault, "</CPUF>");
  appendElement(line, "<SWAP>", row.Swap, "</SWAP>");
  appendElement(line, "<SWAPL>", row.SwapLimit, "</SWAPL>");
  appendElement(line, "<SWAPF>", row.SwapFault, "</SWAPF>");
  appendElement(line, "<MEM>", row.Mem, "</MEM>");
  appendElement(line, "<MEML>", row.MemLimit, "</MEML>");
  appendElement(line, "<MEMF>", row.MemFault, "</MEMF>");
  appendElement(line, "<NPROC>", row.Nproc, "</NPROC>");
  appendElement(line, "<NPROCL>", row.NprocLimit, "</NPROCL>");
  appendElement(line, "<NPROCF>", row.NprocFault, "</NPROCF>");
}

void PrintIsp(const Output& out, const store::LoadStats& row) {
  std::string line;
  AppendIsp(line, row);
  std::fwrite(line.data(), 1, line.size(), out.file);
}

StatPrinter::StatPrinter(const Output& out, std::string user_filter, bool display_username,
                         bool csv, bool isp)
    : out_(out),
      user_filter_(std::move(user_filter)),
      display_username_(display_username),
      isp_format_(isp && !csv) {}

const std::string& StatPrinter::timeText(int64_t micros) {
  // Rows of one minute share their time, so one conversion serves many rows.
  const int64_t second = secondOf(micros);
  if (second != last_second_) {
    last_second_ = second;
    last_time_ = FormatTime(micros);
  }
  return last_time_;
}

const std::string& StatPrinter::idText(uint32_t uid) {
  if (!have_uid_ || uid != last_uid_) {
    have_uid_ = true;
    last_uid_ = uid;
    last_id_ = GetUsername(uid, display_username_);
  }
  return last_id_;
}

void StatPrinter::Print(const store::LoadStats& row) {
  const bool all_users = user_filter_.empty();
  if (isp_format_) {
    line_.assign("<elem>");
    if (all_users) {
      line_.append("<ID>");
      AppendXmlEscaped(line_, idText(row.Uid));
      line_.append("</ID>");
    }
    line_.append("<TIME>").append(timeText(row.Time)).append("</TIME>");
    AppendIsp(line_, row);
    line_.append("</elem>\n");
    std::fwrite(line_.data(), 1, line_.size(), out_.file);
    return;
  }
  if (all_users) {
    PrintCsv(
        out_,
        {idText(row.Uid), timeText(row.Time), FormatCpu(out_, row.Cpu),
         FormatCpu(out_, row.CpuLimit), row.CpuFault, FormatMem(out_, row.Swap),
         FormatMem(out_, row.SwapLimit), row.SwapFault, FormatMem(out_, row.Mem),
         FormatMem(out_, row.MemLimit), row.MemFault, row.Nproc, row.NprocLimit, row.NprocFault},
        line_);
  } else {
    PrintCsv(out_,
             {timeText(row.Time), FormatCpu(out_, row.Cpu), FormatCpu(out_, row.CpuLimit),
              row.CpuFault, FormatMem(out_, row.Swap), FormatMem(out_, row.SwapLimit),
              row.SwapFault, FormatMem(out_, row.Mem), FormatMem(out_, row.MemLimit), row.MemFault,
              row.Nproc, row.NprocLimit, row.NprocFault},
             line_);
  }
}

void PrintStat(const Output& out, std::string_view user_filter, bool display_username, bool csv,
               bool isp, const store::LoadStats& row) {
  StatPrinter(out, std::string(user_filter), display_username, csv, isp).Print(row);
}

}  // namespace zr::report
