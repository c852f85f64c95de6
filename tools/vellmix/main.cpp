// vellmix: command-line front end of the vellmix-core engines.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "cli.h"

// Each add_ call puts its command on the app, parse() picks one, and a failure leaves through a
// handler that prints its message and returns an exit code.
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
    // A first word that is neither an option nor a command gets named.
    if (argc > 1 && argv[1][0] != '-') {
      std::string known;
      bool found = false;
      // The filter that accepts everything is needed: without one, CLI11 lists just the commands
      // already parsed, which before parse() is none.
      for (const CLI::App* c : app.get_subcommands([](const CLI::App*) { return true; })) {
        known += (known.empty() ? "" : ", ") + c->get_name();
        found = found || c->get_name() == argv[1];
      }
      if (!found)
        throw vell::cli::UsageError(std::string(argv[1]) + ": unknown command (known: " + known + ")");
    }
    // CLI11 runs any callbacks set on the app or its commands inside this call, so what they throw
    // lands in the handlers below.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version exit 0 through here; usage faults exit 2, on one line.
    if (e.get_exit_code() == 0) return app.exit(e);
    std::fprintf(stderr, "vellmix: %s (see --help)\n", e.what());
    return vell::cli::kExitUsage;
  } catch (const vell::cli::UsageError& e) {
    std::fprintf(stderr, "vellmix: %s\n", e.what());
    return vell::cli::kExitUsage;
  } catch (const vell::cli::InputError& e) {
    std::fprintf(stderr, "vellmix: %s\n", e.what());
    return vell::cli::kExitInput;
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so its handler has to come first to give this fixed
    // text instead of the library's what().
    std::fprintf(stderr, "vellmix: out of memory\n");
    return vell::cli::kExitInput;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vellmix: %s\n", e.what());
    return vell::cli::kExitInput;
  }
  return 0;
}
