// CPU features on architectures other than x86-64 (cpu.h): every target
// compiled for them runs. ARM64's NEON and fused multiply-add are part of its
// base architecture (Highway's "+crypto" on the NEON target adds instructions
// the math code never uses); other architectures build only the scalar code.
#include "xmath/cpu.h"

namespace xm {

bool cpu_has_features(const char*) {
  return true;
}

bool cpu_knows_features(const char*) {
  return true;
}

}  // namespace xm
