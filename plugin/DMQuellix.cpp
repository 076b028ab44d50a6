#include "plugin/DMQuellix.hpp"

#include "filter/SpectrumFilter.hpp"
#include "host/ErrorGuard.hpp"
#include "import/EMSAio.hpp"
#include "niox/NiOx.hpp"
#include "plugin/MemorySize.hpp"

namespace quellix::plugin {

const std::string kVersionText = QUELLIX_VERSION;

namespace {
template <typename F>
DMHostFunctionAddress address(F *f) {
  return reinterpret_cast<DMHostFunctionAddress>(f);
}
}  // namespace

const ScriptFunction kScriptFunctions[6] = {
    {"dm_string Quellix_version(void)", address(&Quellix_version)},
    {"double Quellix_GetMemorySize(ulong)", address(&Quellix_GetMemorySize)},
    {"ImageRef Quellix_EMSAtoDM(dm_string)", address(&Quellix_EMSAtoDM)},
    {"ImageRef Quellix_EMSAstoDMLP(dm_string, dm_string, dm_string, long, long, double, "
     "dm_string)",
     address(&Quellix_EMSAstoDMLP)},
    {"void Quellix_NiOx(ImageRef, bool, bool, bool, bool, bool, double, ImageRef *)",
     address(&Quellix_NiOx)},
    {"void Quellix_SpectrumFilter(ImageRef, ulong, ImageRef *)", address(&Quellix_SpectrumFilter)},
};

void DMQuellix::Start() {
  for (const auto &function : kScriptFunctions) AddFunction(function.signature, function.address);
}

void storeResult(host::ImageRef &local, DMHostImage **variable) {
  if (variable && *variable != local.get()) {
    if (local) host::ImageKind::addRef(local.get());
    if (*variable) host::ImageKind::release(*variable);
    *variable = local.get();
  }
  local.reset();
}

// The glue is the one owner of the error guard: the operations throw, and
// each script call is guarded here, once.

DMHostString *DMHOST_CALL Quellix_version() {
  DMHostString *result = nullptr;
  host::errorGuard([&] { result = host::NewString(kVersionText).release(); });
  return result;
}

double DMHOST_CALL Quellix_GetMemorySize(std::uint32_t selector) { return GetMemorySize(selector); }

DMHostImage *DMHOST_CALL Quellix_EMSAtoDM(DMHostString *path) {
  DMHostImage *result = nullptr;
  host::errorGuard([&] { result = import::EMSAtoDM(path).release(); });
  return result;
}

DMHostImage *DMHOST_CALL Quellix_EMSAstoDMLP(DMHostString *folder, DMHostString *prefix,
                                             DMHostString *extension, std::int32_t first,
                                             std::int32_t last, double step, DMHostString *unit) {
  // A failure after the profile exists hands it back as far as it was built.
  host::ImageRef profile;
  host::errorGuard(
      [&] { import::EMSAstoDMLP(folder, prefix, extension, first, last, step, unit, profile); });
  return profile.release();
}

void DMHOST_CALL Quellix_NiOx(DMHostImage *image, bool energyResolution, bool inverseHoleCount,
                              bool fioriPB, bool totalPB, bool solidAngle, double thickness,
                              DMHostImage **result) {
  host::ImageRef local;
  host::errorGuard([&] {
    const host::ImageRef input = host::ImageRef::hold(image);
    niox::NiOx(input, energyResolution, inverseHoleCount, fioriPB, totalPB, solidAngle, thickness,
               local);
  });
  storeResult(local, result);
}

void DMHOST_CALL Quellix_SpectrumFilter(DMHostImage *image, std::uint32_t filterType,
                                        DMHostImage **result) {
  host::ImageRef local;
  host::errorGuard([&] {
    const host::ImageRef input = host::ImageRef::hold(image);
    filter::SpectrumFilter(input, filterType, local);
  });
  storeResult(local, result);
}

}  // namespace quellix::plugin
