#include "settings/page_commands.h"

#include <utility>

namespace talvo::settings {

namespace {

constexpr std::string_view kSaveSettings = "save_settings";

InvokeAnswer settings_answer(const SettingsFile& settings) {
  return InvokeAnswer::ok_json_text(render_settings_compact(settings));
}

PageCommandResult load_settings(const InvokeBody&, CommandHost& host) {
  return PageCommandResult::answered(
      settings_answer(read_settings(host.environment(), host.identifier())));
}

InvokeAnswer save_settings_answer(const InvokeBody& args, CommandHost& host) {
  // Arguments are taken in this order; the first bad one ends the call before anything happens.
  auto width = arg_u32(kSaveSettings, "width", args);
  if (!width) return InvokeAnswer::error(width.error());
  auto height = arg_u32(kSaveSettings, "height", args);
  if (!height) return InvokeAnswer::error(height.error());
  auto mode = arg_string(kSaveSettings, "mode", args);
  if (!mode) return InvokeAnswer::error(mode.error());

  SettingsFile settings = normalize_settings(SettingsFile{{*width, *height, std::move(*mode)}});
  // The file comes first: a record that cannot be stored is not applied either.
  if (auto written = write_settings(host.environment(), host.identifier(), settings); !written) {
    return InvokeAnswer::error(written.error());
  }
  const DisplayApplyResult applied = host.apply_display_settings(settings.display);
  if (applied.kind == DisplayApplyResult::Kind::kNoWindow) {
    return InvokeAnswer::error("missing window");
  }
  if (applied.kind == DisplayApplyResult::Kind::kFailed) return InvokeAnswer::error(applied.error);
  return settings_answer(settings);
}

PageCommandResult save_settings(const InvokeBody& args, CommandHost& host) {
  return PageCommandResult::answered(save_settings_answer(args, host));
}

PageCommandResult quit_app(const InvokeBody&, CommandHost& host) {
  if (!host.request_exit(0)) {
    host.exit_now(0);
    return PageCommandResult::no_answer();
  }
  return PageCommandResult::answered(InvokeAnswer::ok_json_text("null"));
}

// The error page's retry: the shell loads the address it keeps for the lost page, so the page
// never names one itself.
PageCommandResult retry_load(const InvokeBody&, CommandHost& host) {
  auto retried = host.retry_load();
  return PageCommandResult::answered(retried ? InvokeAnswer::ok_json_text("null")
                                             : InvokeAnswer::error(retried.error()));
}

// The error page's copy key: the report for the game's support goes to the clipboard. The page
// gives nothing: what the report holds is the shell's own.
PageCommandResult copy_report(const InvokeBody&, CommandHost& host) {
  auto copied = host.copy_report();
  return PageCommandResult::answered(copied ? InvokeAnswer::ok_json_text("null")
                                            : InvokeAnswer::error(copied.error()));
}

constexpr PageCommand kPageCommands[] = {
    {"load_settings", load_settings}, {kSaveSettings, save_settings}, {"quit_app", quit_app},
    {"retry_load", retry_load},       {"copy_report", copy_report},
};

}  // namespace

std::span<const PageCommand> page_commands() { return kPageCommands; }

PageCommandResult handle_page_command(std::string_view command, const InvokeBody& args,
                                      CommandHost& host) {
  for (const PageCommand& row : kPageCommands) {
    if (row.name == command) return row.run(args, host);
  }
  return PageCommandResult::not_handled();
}

}  // namespace talvo::settings
