#pragma once
// The host tools the performance module runs, found through one table: `ps`, `lsof`, `nettop`
// and `sample` under their macOS paths (the platform overlay's stand-ins where it has them,
// else the host's own), each replaceable by a setting.
#include <string>

namespace kelmora::performance {

struct HostTools {
  std::string ps;
  std::string lsof;
  std::string nettop;
  std::string sample;

  //! /bin/ps, /usr/sbin/lsof, /usr/bin/nettop and /usr/bin/sample through the host-path
  //! table; KELMORA_PS, KELMORA_LSOF, KELMORA_NETTOP and KELMORA_SAMPLE name other programs.
  static HostTools standard();
};

}  // namespace kelmora::performance
