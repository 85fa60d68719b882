#include "nbx/validate.h"

#include <cstdint>
#include <string>

namespace zr::nbx {
namespace {

template <class T>
void check(T& value, std::string_view label, const DebugSink& debug) {
  if (value >= 0) return;
  if (debug) {
    std::string line(label);
    line += ' ';
    line += std::to_string(value);
    line += " < 0";
    debug(line);
  }
  value = 0;
}

template <class T>
void field(std::string& out, std::string_view name, T value) {
  if (out.back() != '{') out += ' ';
  out += name;
  out += ':';
  out += std::to_string(value);
}

}  // namespace

void ValidateStat(ZrUserStat& stat, const DebugSink& debug) {
  LibZRUsage& u = stat.ZrusUsage;
  LibZrSettings& l = stat.ZrusLimits;
  check(u.ZrCpu, "Validation: new_st.ZrusUsage.ZrCpu", debug);
  check(u.ZrNproc, "Validation: new_st.ZrusUsage.ZrNproc", debug);
  check(u.ZrSwap, "Validation: new_st.ZrusUsage.ZrSwap", debug);
  check(u.ZrMem, "Validation: new_st.ZrusUsage.ZrMem", debug);
  check(u.ZrCpuF, "Validation: new_st.ZrusUsage.ZrCpuF", debug);
  check(u.ZrNprocF, "Validation: new_st.ZrusUsage.ZrNprocF", debug);
  check(u.ZrSwapF, "Validation: new_st.ZrusUsage.ZrSwapF", debug);
  check(u.ZrMemF, "Validation: new_st.ZrusUsage.ZrMemF", debug);
  check(l.ZrCpu, "Validation: new_st.ZrusLimits.ZrCpu", debug);
  check(l.ZrNproc, "Validation: new_st.ZrusLimits.ZrNproc", debug);
  check(l.ZrSwap, "Validation: new_st.ZrusLimits.ZrSwap", debug);
  check(l.ZrMemoryPhy, "Validation: new_st.ZrusLimits.ZrMemoryPhy", debug);
}

bool StatChanged(const ZrUserStat& prev, const ZrUserStat& cur) {
  const LibZRUsage& pu = prev.ZrusUsage;
  const LibZRUsage& cu = cur.ZrusUsage;
  const LibZrSettings& pl = prev.ZrusLimits;
  const LibZrSettings& cl = cur.ZrusLimits;
  return pu.ZrCpu != cu.ZrCpu || pu.ZrNproc != cu.ZrNproc || pu.ZrSwap != cu.ZrSwap ||
         pu.ZrMem != cu.ZrMem || pu.ZrCpuF != cu.ZrCpuF || pu.ZrNprocF != cu.ZrNprocF ||
         pu.ZrSwapF != cu.ZrSwapF || pu.ZrMemF != cu.ZrMemF || pl.ZrCpu != cl.ZrCpu ||
         pl.ZrNproc != cl.ZrNproc || pl.ZrSwap != cl.ZrSwap || pl.ZrMemoryPhy != cl.ZrMemoryPhy;
}

std::string FormatOperand(const ZrUserStat& stat) {
  std::string out = "{";
  field(out, "ZrUid", stat.ZrUid);
  field(out, "ZrRid", stat.ZrRid);
  const LibZrSettings& l = stat.ZrusLimits;
  out += " ZrusLimits:{";
  field(out, "ZrCpu", l.ZrCpu);
  field(out, "ZrCpuW", l.ZrCpuW);
  field(out, "ZrMemoryPhy", l.ZrMemoryPhy);
  field(out, "ZrSwap", l.ZrSwap);
  field(out, "ZrNproc", l.ZrNproc);
  field(out, "ZrEnters", l.ZrEnters);
  field(out, "ZrIo", l.ZrIo);
  field(out, "ZrIops", l.ZrIops);
  const LibZRUsage& u = stat.ZrusUsage;
  out += "} ZrusUsage:{";
  field(out, "ZrNow", u.ZrNow);
  field(out, "ZrCpu", u.ZrCpu);
  field(out, "ZrMem", u.ZrMem);
  field(out, "ZrSwap", u.ZrSwap);
  field(out, "ZrNproc", u.ZrNproc);
  field(out, "ZrEnters", u.ZrEnters);
  field(out, "ZrIo", u.ZrIo);
  field(out, "ZrIops", u.ZrIops);
  field(out, "ZrCpuF", u.ZrCpuF);
  field(out, "ZrMemF", u.ZrMemF);
  field(out, "ZrSwapF", u.ZrSwapF);
  field(out, "ZrNprocF", u.ZrNprocF);
  field(out, "ZrEntersF", u.ZrEntersF);
  out += "}}";
  return out;
}

}  // namespace zr::nbx
