// The handlers of the `hook` subcommands, which hook.cpp dispatches to.
#pragma once

#include "base/error.hpp"
#include "hooks/authoring/scaffold.hpp"
#include "main/cli/global_options.hpp"
#include "main/commands/hook.hpp"
#include "main/output_mode.hpp"

namespace skav::main {

Status cmd_hook_new(const GlobalOptions& cli, OutputMode mode, const cmd::hook::New& args);
Status cmd_hook_test(const GlobalOptions& cli, const cmd::hook::Test& args);
Status cmd_hook_fixture(const GlobalOptions& cli, const cmd::hook::Fixture& args);
Status cmd_hook_watch(const GlobalOptions& cli, const cmd::hook::Watch& args);

// The page renderer as post-render fixtures need it.
hooks::authoring::RenderHtml post_render_html();

}  // namespace skav::main
