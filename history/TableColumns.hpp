// The figures `qc`'s table of evaluations shows, in its order, with their
// headings and formats: the tool's table, the HTML page and the charts that
// are always drawn for the table's drift all take them from here.
#pragma once

namespace quellix::history {

struct TableColumn {
  const char *heading;
  const char *path;  // the figure's path in a row
  const char *format;
};

inline constexpr TableColumn kTableColumns[] = {
    {"FWHM Mn (eV)", "energyResolution.fwhmMnKa_eV", "%.1f"},
    {"Mn measured", "energyResolution.fwhmMnKaFano_eV", "%.1f"},
    {"Fiori P/B (10 eV)", "fioriPB.per10eV", "%.2f"},
    {"inv. holes", "inverseHoleCount.value", "%.2f"},
    {"solid angle (sr)", "solidAngle.value_sr", "%.4f"},
};

}  // namespace quellix::history
