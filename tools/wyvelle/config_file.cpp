#include "config_file.h"

#include "errors.h"
#include "files.h"

#include <memory>
#include <set>

namespace wyv {
namespace {

// CLI11 reads a configuration file for the whole command line only, the items of a section going
// to the subcommand of that name. This reader puts the items of a file without a section under
// the command whose --config named it, and refuses what that command cannot take.
class CommandConfig : public CLI::ConfigTOML {
public:
    std::vector<CLI::ConfigItem> from_config(std::istream& input) const override {
        if (command_ == nullptr) {
            throw UserError("only encode and decode take --config", 2);
        }
        std::vector<CLI::ConfigItem> read = CLI::ConfigTOML::from_config(input);
        const std::string& name = command_->get_name();
        std::set<std::string> seen;
        for (CLI::ConfigItem& item : read) {
            if (item.parents.empty()) {
                item.parents = {name};
            } else if (item.parents.front() != name || item.parents.size() > 1) {
                throw UserError("--config '" + path_ + "': section [" + item.parents.front() +
                                    "] is not for wyvelle " + name,
                                2);
            }
            // A section's opening and closing marks.
            if (item.name == "++" || item.name == "--") {
                continue;
            }
            const CLI::Option* option = command_->get_option_no_throw("--" + item.name);
            if (option == nullptr && item.name.size() == 1) {
                option = command_->get_option_no_throw("-" + item.name);
            }
            if (option == nullptr || option->get_name() == "--config") {
                throw UserError("--config '" + path_ + "': '" + item.name +
                                    "' is not an option of wyvelle " + name,
                                2);
            }
            // Which of two lines would win is no question a file should leave open (lines next
            // to each other come as one item with two values).
            if (!seen.insert(option->get_name()).second ||
                (item.inputs.size() > 1 && option->get_items_expected_max() == 1)) {
                throw UserError("--config '" + path_ + "': '" + item.name + "' is set twice", 2);
            }
        }
        return read;
    }

    void Use(const CLI::App* command, const std::string& path) {
        command_ = command;
        path_ = path;
    }

private:
    const CLI::App* command_ = nullptr;
    std::string path_;
};

} // namespace

void AddConfigOption(CLI::App& parent, CLI::App* command) {
    // One reader and one hidden option of the whole command line, which the subcommands' own
    // --config fill in as soon as they are parsed, before the file is read.
    CLI::Option* file = parent.get_config_ptr();
    std::shared_ptr<CommandConfig> reader;
    if (file == nullptr) {
        file = parent.set_config("--config-file", "", "");
        file->group("");
        reader = std::make_shared<CommandConfig>();
        parent.config_formatter(reader);
        parent.allow_config_extras(CLI::config_extras_mode::error);
    } else {
        reader = std::static_pointer_cast<CommandConfig>(parent.get_config_formatter());
    }
    command
        ->add_option_function<std::string>(
            "--config",
            [file, reader, command](const std::string& path) {
                // An unreadable file is the system's refusal, as for any file the command reads.
                OpenInput(path);
                reader->Use(command, path);
                file->add_result(path);
            },
            "read options from this file: one 'name = value' a line, the long options "
            "without their dashes (listen = \"127.0.0.1:6000\"); the command line wins")
        ->type_name("FILE")
        ->trigger_on_parse();
}

} // namespace wyv
