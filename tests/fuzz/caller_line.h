// The caller's line of the fuzz targets that drive a screen key by key: a
// port fed from the input on a clock the target owns, with the sample's
// language prompts loaded once for every input.
#pragma once

#include "foundation/config/language_files.h"
#include "fuzz/port_line.h"
#include "line/callerio/device_layer.h"
#include "platform/clock.h"

namespace fuzz {

inline TPortLine& CallerLine() {
  static TPortLine* line = [] {
    static vel::plat::TFakeClock clock;
    vel::plat::SetClock(&clock); // the clock first: the port's threads read it
    vel::LoadLanguage(vel::LangPrompts, VELTRIN_SOURCE_DIR "/sample/lang/english.lng");
    auto* l = new TPortLine;
    vel::BindComPort(&l->Port);
    return l;
  }();
  return *line;
}

} // namespace fuzz
