// The module's plug-in object and the glue of its six script functions.
#pragma once

#include <cstdint>
#include <string>

#include "host/DMHostInterface.h"
#include "plugin/PlugInMain.hpp"

namespace quellix::plugin {

extern const std::string kVersionText;  // the project version, QUELLIX_VERSION
// Lowest host version the module runs on: 3.8.0.
inline constexpr std::uint32_t kMinimumHostVersion = 0x03080000u;
inline constexpr const char *kHostTooOld = "This plugin requires DM 3.8.0 or later.";

class DMQuellix : public PlugInMain {
 public:
  void Start() override;
};

// One script function: its signature text and its glue.
struct ScriptFunction {
  const char *signature;
  DMHostFunctionAddress address;
};
// The six, in registration order.
extern const ScriptFunction kScriptFunctions[6];

// The glue functions, as the host calls them.
DMHostString *DMHOST_CALL Quellix_version();
double DMHOST_CALL Quellix_GetMemorySize(std::uint32_t selector);
DMHostImage *DMHOST_CALL Quellix_EMSAtoDM(DMHostString *path);
DMHostImage *DMHOST_CALL Quellix_EMSAstoDMLP(DMHostString *folder, DMHostString *prefix,
                                             DMHostString *extension, std::int32_t first,
                                             std::int32_t last, double step, DMHostString *unit);
void DMHOST_CALL Quellix_NiOx(DMHostImage *image, bool energyResolution, bool inverseHoleCount,
                              bool fioriPB, bool totalPB, bool solidAngle, double thickness,
                              DMHostImage **result);
void DMHOST_CALL Quellix_SpectrumFilter(DMHostImage *image, std::uint32_t filterType,
                                        DMHostImage **result);

// The result's hand-over: the caller's variable ends up holding exactly what
// the operation left in `local`.
void storeResult(host::ImageRef &local, DMHostImage **variable);

}  // namespace quellix::plugin
