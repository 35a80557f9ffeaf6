// A small application on the framework for tests that must watch a whole process.
//   framework_test_app fail-setup   the setup step fails with "no data folder"
//   framework_test_app exit CODE    the setup step ends the program with CODE
#include "framework/app.hpp"
#include "manifest/assets.hpp"
#include "manifest/context.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    int code = argc > 2 ? std::atoi(argv[2]) : 0;
    auto context = orvik::manifest::build_context_on_thread(orvik::manifest::asset_table());
    orvik::fw::Builder builder;
    builder.setup([&](orvik::fw::AppHandle& app) -> orvik::Expected<orvik::Ok, std::string> {
        if (mode == "fail-setup") {
            return orvik::unexpected(std::string("no data folder"));
        }
        app.exit(code);
        return orvik::Ok{};
    });
    auto app = builder.build(std::move(context));
    if (!app) {
        std::fprintf(stderr, "error while building Orvik\n");
        return 2;
    }
    return app->run();
}
