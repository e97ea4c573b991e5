/*
 * Builds the nuvra and seeder command trees: names, help texts, flags with their defaults, and the
 * function each command runs. NewCommandTree makes the two roots and hangs the subcommands under
 * the first, while the seeder's own subcommands are attached as it is built. Parents own their
 * children through unique pointers, so a command has to be given its flags before it is moved into
 * its parent. Nothing is parsed or executed here; the actions later read the flag values through
 * the command they receive.
 */
#include <memory>

#include "agent/cmd/cmd.h"

namespace nuvra::cmd {
namespace {

using cli::Command;

// These flags are persistent, so the subcommands accept them as well. The action makes the bare
// "nuvra" command run the agent itself.
std::unique_ptr<Command> newRootCmd() {
  auto root = std::make_unique<Command>("nuvra", "nuvra is a Nuvra agent binary", "", rootCmdFunc);
  // The reference points into the command, not into the unique pointer, so it stays good until the
  // command is destroyed.
  cli::FlagSet& flags = root->PersistentFlags();
  flags.Bool("verbose", "v", false, "verbose output");
  flags.String("config", "", "",
               "override default configuration file (/etc/nuvra/daemon.yaml for Nuvra agent and "
               "/etc/nuvra/seeder.yaml for Nuvra seeder)");
  flags.Bool("enable-server", "", true, "enable http server");
  flags.Uint32("read-only-port", "", 11250,
               "The read-only port to serve on with no authentication/authorization (set to 0 to "
               "disable)");
  flags.StringSlice("ntp-servers", "", {}, "a list of NTP server host names or IP addresses.");
  return root;
}

// Only declares the flags. The rules in the help texts about which flags go together are not
// applied while the tree is built, so a new flag also needs its handling in the action.
std::unique_ptr<Command> newSetupCmd() {
  auto setup = std::make_unique<Command>(
      "setup", "Install and configure Nuvra",
      "Examples:\n\n    nuvra setup\n\n        By default setup command will install required "
      "software including docker and Nuvra, but will not configure or\n        start "
      "anything.\n\n    nuvra setup --bootstrap bare --master <master-IP> [ --start-nuvra ]\n\n  "
      "      Setup software and configure this instance as a master using specified IP. "
      "Optionally Nuvra service may be started.\n\n    nuvra setup --bootstrap bare --master "
      "<master-IP-1> --masters \"<master-IP-1> <master-IP-2> <master-IP-3>\"\n\n        Setup "
      "software and configure this instance using specified IP as one master out of three.\n\n "
      "   nuvra setup --bootstrap bare --node <node-group-name> --masters \"<master-IP-1> "
      "<master-IP-2> <master-IP-3>\"\n\n        Setup software and configure this instance as a "
      "cluster node member of a specified node group.",
      setupCmdFunc);
  // The tree test looks for these in the persistent set, so moving one to the local set fails it
  // although setup has no subcommands.
  cli::FlagSet& flags = setup->PersistentFlags();
  // The default is already true, so giving the bare flag changes nothing. An upgrade has to be
  // asked for with --skip-package-upgrade=false, and the same holds for the image pull and the
  // platform check below.
  flags.Bool("skip-package-upgrade", "", true, "Skip package upgrade");
  flags.Bool("skip-package-install", "", false, "Skip package installation");
  flags.Bool("skip-kubernetes-images-pull", "", true, "Skip pulling Kubernetes images");
  // A string and not a bool, because there are three states: auto has to stay distinct from an
  // explicit true or false.
  flags.String("enable-nvidia-devices-support", "", "auto",
               "Enable support for NVidia GPU devices. Possible values: auto (default), true, "
               "false.");
  flags.Bool("skip-platform-support-check", "", true,
             "Skip platform support verification; setup fails if set to false; warning printed if "
             "set to true");
  flags.Bool("skip-non-standard-package-repositories", "", false,
             "Skip non standard package repositories");
  flags.Bool("skip-swap-disable", "", false, "Skip swap disabling");
  flags.Bool("start-nuvra", "", false, "Start Nuvra after setup is complete");
  flags.Bool("prepare-image", "", false,
             "This flag should be used when Nuvra setup is executed during image preparation.\n"
             "After standard setup actions, nuvra will cleanup certain installation artifacts and "
             "prepare packages for initialization on the first start");
  // The empty default is itself one of the supported values and means no bootstrap, so a plain
  // "nuvra setup" leaves the bootstrap flags below without effect according to their help.
  flags.String("bootstrap", "", "",
               "(development,demo) Bootstrap profile.\nSupported values: '' (no bootstrap), "
               "'bare' (e.g. bare metal).\nEither --master or --node must be specified if "
               "--bootstrap is specified.\nBoth --master and --node flags should not be specified "
               "at the same time; if --master is specified, --node is ignored.");
  flags.String("cluster-name", "", "nuvra",
               "(development,demo) This cluster name.\nThe value must match "
               "[a-zA-Z][a-zA-Z0-9]*\nThis is only used when --bootstrap flag is specified.");
  flags.String(
      "master", "", "",
      "(development,demo) This instance address as a master.\nIf defined, this flag identifies "
      "this instance as a master.\nThe value must be an address (IPv4 or DNS) resolvable from "
      "Kubernetes nodes of this cluster.\nNodes must be able to connect to the master K8S API "
      "port (6443 by default) and etcd peer port (2379 by default) on this address.\nIf both "
      "--master and --masters flags are provided then --master flag value must be among the "
      "--masters flag values.\nThis is only used when --bootstrap flag is specified.");
  // Unlike master, this flag has a default that is not empty. With neither given, master reads ""
  // and node reads "default", so the value of node alone does not show whether the user named a
  // group.
  flags.String("node", "", "default",
               "(development,demo) Identify this instance as a node in a specified node "
               "group.\nThe value must match [a-zA-Z][a-zA-Z0-9]*\nIf this flag is provided then "
               "--masters flag must also be provided.\nThis is only used when --bootstrap flag "
               "is specified.");
  // The flag starts as an empty list. The single element default that the help describes depends
  // on --master, whose value is not known until the command line is parsed, so it cannot be set
  // here.
  flags.StringSlice(
      "masters", "", {},
      "(development,demo) List of master addresses for this cluster (whitespace or comma "
      "separated list or multiple flag entries).\nThe values must be addresses (IPv4 or DNS) "
      "resolvable from Kubernetes nodes of this cluster.\nIf --master flag is specified, then "
      "default value for --masters is a single element list including the --master flag "
      "value.\nIf both --master and --masters flags are specified, then --master flag value must "
      "be among the --masters flag values.\nIn addition --masters values must be unique.\nThis is "
      "only used when --bootstrap flag is specified.");
  flags.String("apiserver-load-balancer", "", "",
               "(development,demo) Define this flag as a load balancer for Kubernetes cluster if "
               "it exists in your infrastructure.\nThe value must be an address (IPv4 or DNS) "
               "resolvable from Kubernetes nodes of this cluster.\nNodes must be able to connect "
               "to the master K8S API port (6443 by default) on this address.\nThis is only used "
               "when --bootstrap flag is specified.");
  flags.Int("node-ordinal", "", -1,
            "(development,demo) Sequence number in the group of nodes.\nThis is only used when "
            "--node-ordinal flag is specified.\nThis is only used when --bootstrap flag is "
            "specified.");
  return setup;
}

std::unique_ptr<Command> newDeactivateCmd() {
  auto deactivate = std::make_unique<Command>(
      "deactivate", "Deactivate Nuvra services",
      "Examples:\n\n    nuvra deactivate\n\n        By default deactivate command will stop Nuvra "
      "services.\n\n    nuvra deactivate --remove-data\n\n        Stop Nuvra services and delete "
      "data.",
      deactivateCmdFunc);
  // Off by default, so data is removed only on explicit request.
  deactivate->PersistentFlags().Bool("remove-data", "", false, "Remove data");
  return deactivate;
}

std::unique_ptr<Command> newValidateCmd() {
  auto validate = std::make_unique<Command>(
      "validate", "Validate and print full effective Nuvra configuration", "", validateCmdRun);
  // All three are off by default and independent of each other as flags: one run may ask for the
  // configuration, the platform information and the stricter check together.
  cli::FlagSet& flags = validate->PersistentFlags();
  flags.Bool("print-config", "", false, "print effective configuration file");
  flags.Bool("print-platform", "", false, "print detected platform information");
  flags.Bool("config-check-runtime", "", false,
             "validate config for runtime (stricter validation than for setup)");
  return validate;
}

// Has no flags of its own but still accepts the root's persistent ones.
std::unique_ptr<Command> newVersionCmd() {
  return std::make_unique<Command>("version", "Print Nuvra version information", "",
                                   versionCmdFunc);
}

// Returned as a root of its own, so it has to work both alone and beneath "nuvra". Alone it has
// only the two persistent flags defined here; beneath "nuvra" it also sees enable-server,
// read-only-port and ntp-servers.
std::unique_ptr<Command> newSeederCmd() {
  auto seeder = std::make_unique<Command>("seeder", "Run Nuvra seeder process",
                                          "Examples:\n\n    nuvra seeder", seederCmdFunc);
  // Its own flags, so that under "nuvra seeder" they hide the root's.
  seeder->PersistentFlags().Bool("verbose", "v", false, "verbose output");
  // Name, type and default equal those of the root's flag, but the help names only the seeder's
  // file. From "nuvra seeder setup" a lookup of config finds this one, being the nearer.
  seeder->PersistentFlags().String("config", "", "",
                                   "override default configuration file (/etc/nuvra/seeder.yaml)");

  auto setup = std::make_unique<Command>("setup", "Install and configure Nuvra seeder service",
                                         "Examples:\n\n    nuvra seeder setup", seederSetupCmdFunc);
  // Must come before the AddCommand call below, because the move leaves the local pointer null.
  setup->PersistentFlags().Bool("start-seeder", "", false,
                                "Start Nuvra seeder after setup is complete");
  seeder->AddCommand(std::move(setup));
  seeder->AddCommand(
      std::make_unique<Command>("uninstall", "Uninstall Nuvra seeder service from node",
                                "Examples:\n\n    nuvra seeder uninstall", seederUninstallCmdFunc));
  return seeder;
}

}  // namespace

std::unique_ptr<Command> createUninstallCmd() {
  return std::make_unique<Command>(
      "uninstall", "Uninstall Nuvra and kubernetes from node",
      "Examples:\n\n    nuvra uninstall\n\n        By default uninstall command will remove "
      "docker, Nuvra and Kubernetes.\n\n        Removing the software from the node.",
      uninstallCmdFunc);
}

// Declared in the header, so unlike the builders in the unnamed namespace it can be called from
// other sources. The same goes for the other create functions here.
std::unique_ptr<Command> createEtcdBackupCmd() {
  auto backup = std::make_unique<Command>(
      "backup", "Create snapshot of etcd db on current node",
      "Examples:\n\n    nuvra etcd backup --file filename\n\n        Creates snapshot of etcd data "
      "on current node and saves it to the file filename.",
      etcdBackupCmdFunc);
  // Local to this command: backup and restore each define their own file flag with the shorthand
  // f, and the etcd group above them has none. Left out, it reads as an empty string.
  backup->Flags().String("file", "f", "", "Filename to save snapshot as");
  return backup;
}

// Defines no flags, so options meant for etcdctl have to follow a double dash. "ctl -- get foo
// --print-value-only" hands the action the three arguments get, foo and --print-value-only, while
// "ctl member list" needs no dash.
std::unique_ptr<Command> createEtcdCtlCmd() {
  return std::make_unique<Command>(
      "ctl",
      "run etcdcl binary in a context where it can access Kubernetes etcd cluster. Etcd v3 API is "
      "forced",
      "Examples:\n\n    nuvra etcd ctl member list\n\n\t\tRuns etcdctl member list command on "
      "Kubernetes etcd cluster.\n        Use -- to supply options to etcdctl:\n\n    nuvra etcd "
      "ctl -- get foo --print-value-only\n \n        Prints the value associated with key 'foo'.",
      etcdCtlCmdFunc);
}

std::unique_ptr<Command> createEtcdRestoreCmd() {
  auto restore = std::make_unique<Command>(
      "restore", "Schedule restore of local etcd instance from given snapshot",
      "Examples:\n\n    nuvra etcd restore --file filename\n\n        Schedule the restore of the "
      "local etcd from the snapshot 'filename'.\n        The actual restore will be performed on "
      "etcd pod start.\n        We recommend stopping all Nuvra services before performing the "
      "restore.\n        You must manually restore all master instances from the same snapshot",
      etcdRestoreCmdFunc);
  // Reads as an empty string when not given; nothing in the declaration marks it as required.
  restore->Flags().String("file", "f", "", "Filename to restore from");
  return restore;
}

std::unique_ptr<Command> createEtcdCmd() {
  // No action: the group only shows its help.
  auto etcd = std::make_unique<Command>("etcd", "Issue command to etcd pod");
  // Each builder returns a finished command with its flags already set, and ownership passes
  // straight to the group.
  etcd->AddCommand(createEtcdBackupCmd());
  etcd->AddCommand(createEtcdCtlCmd());
  etcd->AddCommand(createEtcdRestoreCmd());
  return etcd;
}

CommandTree NewCommandTree() {
  // The members are filled in the order they are declared, Root and then Seeder. Both have the
  // same type, so swapping the two calls would still compile and exchange the trees.
  CommandTree tree{newRootCmd(), newSeederCmd()};
  // The seeder is left out of these six on purpose: attaching it here would take it from the
  // caller, who may want to run it as its own root.
  tree.Root->AddCommand(newDeactivateCmd());
  tree.Root->AddCommand(createEtcdCmd());
  tree.Root->AddCommand(newSetupCmd());
  tree.Root->AddCommand(createUninstallCmd());
  tree.Root->AddCommand(newValidateCmd());
  tree.Root->AddCommand(newVersionCmd());
  return tree;
}

}  // namespace nuvra::cmd
