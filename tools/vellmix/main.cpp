// vellmix: command-line front end of the vellmix-core engines.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <new>

#include "cli.h"

int main(int argc, char** argv) {
  vell::cli::install_signal_handlers();
  CLI::App app{"vellmix: object-audio decoding and rendering to loudspeakers and headphones",
               "vellmix"};
  app.set_version_flag("--version", std::string("vellmix ") + vell::cli::version());
  app.require_subcommand(1);
  vell::cli::add_kernelset(app);
  vell::cli::add_layouts(app);
  vell::cli::add_render(app);
  vell::cli::add_encode(app);
  vell::cli::add_decode(app);
  vell::cli::add_sofa2field(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version exit 0 through here; usage faults exit 2.
    const int rc = app.exit(e);
    return rc == 0 ? 0 : vell::cli::kExitUsage;
  } catch (const vell::cli::UsageError& e) {
    std::fprintf(stderr, "vellmix: %s\n", e.what());
    return vell::cli::kExitUsage;
  } catch (const vell::cli::InputError& e) {
    std::fprintf(stderr, "vellmix: %s\n", e.what());
    return vell::cli::kExitInput;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "vellmix: out of memory\n");
    return vell::cli::kExitInput;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vellmix: %s\n", e.what());
    return vell::cli::kExitInput;
  }
  return 0;
}
