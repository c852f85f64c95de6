// vellmix layouts: the render targets, with channel counts and orders.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "vellmix_core.h"
#include "vellmix_host/audio.h"
#include "vellmix_host/layouts.h"

namespace vell::cli {

void add_layouts(CLI::App& app) {
  auto* cmd = app.add_subcommand("layouts", "List the render targets: layouts and headphones");
  cmd->callback([] {
    std::printf("%-8s %-8s %-6s %-10s %s\n", "target", "channels", "bits", "wave mask",
                "channel order in files");
    for (const host::LayoutInfo& l : host::speaker_layouts()) {
      // The order a file written for the layout holds its channels in (WAVE
      // mask order), which is what a user routing the file's channels sees.
      const std::vector<std::string> names = host::layout_channel_names(l.bitfield);
      const std::vector<int> at = host::layout_file_order(l.bitfield);
      std::vector<std::string> in_file(names.size());
      for (std::size_t c = 0; c < names.size() && c < at.size(); ++c)
        in_file[static_cast<std::size_t>(at[c])] = names[c];
      std::string order;
      for (const std::string& n : in_file) order += (order.empty() ? "" : " ") + n;
      std::printf("%-8s %-8d 0x%-4X 0x%-8X %s\n", l.name,
                  vell_speaker_layout_channel_count(l.bitfield), l.bitfield,
                  host::layout_channel_mask(l.bitfield), order.c_str());
    }
    std::printf("%-8s %-8d %-6s %-10s %s\n", "binaural", 2, "-", "0x3",
                "left right (parametric engine, ear weights from the field)");
    std::printf("%-8s %-8d %-6s %-10s %s\n", "sofa", 2, "-", "0x3",
                "left right (SOFA renderer with a room; built-in head without --hrtf)");
  });
}

}  // namespace vell::cli
