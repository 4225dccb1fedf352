#!/usr/bin/env bash
# Builds the agent's MSI from agent.wxs with wixl, then adds with msibuild what
# wixl cannot express. The Windows build runs it (packaging/windows/
# CMakeLists.txt); so do the end-to-end tests, for a package of another version.
#
# Usage: build-msi.sh --version X.Y.Z --exe AGENT_EXE --client CLIENT_EXE
#                     --product-name NAME --manufacturer NAME --output PACKAGE.msi
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
usage() {
    sed -n '5,6s/^# \{0,1\}//p' "$0" >&2
    exit 2
}

version= exe= client= output= product= manufacturer=
while [ $# -gt 0 ]; do
    case $1 in
    --version) version=${2-} ;;
    --exe) exe=${2-} ;;
    --client) client=${2-} ;;
    --output) output=${2-} ;;
    --product-name) product=${2-} ;;
    --manufacturer) manufacturer=${2-} ;;
    *) usage ;;
    esac
    shift 2 || usage
done
if [ -z "$version" ] || [ -z "$exe" ] || [ -z "$client" ] || [ -z "$output" ] ||
    [ -z "$product" ] || [ -z "$manufacturer" ]; then
    usage
fi
if ! [[ $version =~ ^[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,5}$ ]]; then
    echo "build-msi.sh: $version is no MSI product version (major.minor.patch)" >&2
    exit 2
fi
for file in "$exe" "$client"; do
    if [ ! -f "$file" ]; then
        echo "build-msi.sh: no executable at $file" >&2
        exit 1
    fi
done

# The same for every version: it is how a newer package finds the one it replaces.
UPGRADE_CODE={022B539E-4B10-4748-B108-3CC70BC37A81}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
msi=$work/agent.msi

# wixl takes the files to package from the current folder.
cp "$exe" "$work/ABBYYRSQuorvaneAgentService.exe"
cp "$client" "$work/quorvane-client.exe"
(cd "$work" && wixl --arch x64 --output "$msi" \
    --define "ProductVersion=$version" \
    --define "ProductName=$product" \
    --define "Manufacturer=$manufacturer" \
    --define "UpgradeCode=$UPGRADE_CODE" \
    "$here/agent.wxs")

# Custom action types: 51 sets a property; 18 runs an executable from the File
# table; +1024 defers it into the installation script, +2048 runs it as the
# local system rather than as the installing user; a rollback action adds
# +256, and +64 ignores its exit code.
DEFERRED_EXE=3090
ROLLBACK_EXE=3410

queries=(
    # The service is registered by the executable's own -install and removed
    # by its -uninstall, so that every part of the registration the executable
    # makes is made by the package too, with no second description of it to
    # keep in step. $AgentService=3: the executable is being installed (a
    # first install, a repair or the newer half of an upgrade); =2: it is being
    # removed. Each action has a rollback action just before it that undoes it
    # if the installation fails later on. The Service Control Manager stops
    # the service (StopServices, 1900) before it is removed, and starts it
    # (StartServices, 5900) once it is registered; a failed -install, which
    # prints and returns nothing, shows there as a service that cannot start.
    "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`)
        VALUES ('AgentUninstallRollback', $ROLLBACK_EXE, 'AgentExe', '-install')"
    "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`)
        VALUES ('AgentUninstall', $DEFERRED_EXE, 'AgentExe', '-uninstall')"
    "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`)
        VALUES ('AgentInstallRollback', $ROLLBACK_EXE, 'AgentExe', '-uninstall')"
    "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`)
        VALUES ('AgentInstall', $DEFERRED_EXE, 'AgentExe', '-install')"
    "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`)
        VALUES ('AgentUninstallRollback', '\$AgentService=2', 1910)"
    "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`)
        VALUES ('AgentUninstall', '\$AgentService=2', 1920)"
    "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`)
        VALUES ('AgentInstallRollback', '\$AgentService=3', 5810)"
    "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`)
        VALUES ('AgentInstall', '\$AgentService=3', 5820)"

    # Settings: a component is installed only when its property is given, and
    # is permanent (+16 on its attributes: 256 for the 64-bit registry, 4 for a
    # registry key path), so that neither an uninstall nor the removal of the
    # older package during an upgrade takes a setting away.
    "UPDATE \`Component\` SET \`Attributes\` = 276, \`Condition\` = 'ABBYYRSSERVER'
        WHERE \`Component\` = 'SettingServer'"
    "UPDATE \`Component\` SET \`Attributes\` = 276, \`Condition\` = 'NETWORKPORT'
        WHERE \`Component\` = 'SettingPort'"
    "UPDATE \`Component\` SET \`Attributes\` = 276, \`Condition\` = 'ALLOWEDCLIENTS'
        WHERE \`Component\` = 'SettingClients'"
    "UPDATE \`Component\` SET \`Attributes\` = 276, \`Condition\` = 'LOGLEVEL'
        WHERE \`Component\` = 'SettingLogLevel'"
    "UPDATE \`Component\` SET \`Attributes\` = 276, \`Condition\` = 'FIREWALLRULE'
        WHERE \`Component\` = 'SettingFirewall'"
    # Given on the command line of an install that asks for elevation, these
    # reach the elevated part only when listed here.
    "UPDATE \`Property\` SET \`Value\` =
        'WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;INSTALLDIR;ABBYYRSSERVER;NETWORKPORT;ALLOWEDCLIENTS;LOGLEVEL;FIREWALLRULE'
        WHERE \`Property\` = 'SecureCustomProperties'"

    # The program folder is remembered (InstallDir, written by the AgentService
    # component) and read back by AppSearch, so that an upgrade or a repair
    # given no INSTALLDIR stays in the folder the product is in. An INSTALLDIR
    # on the command line still wins: it is saved before AppSearch and put
    # back after it. wixl makes the tables but schedules no AppSearch.
    # RegLocator type 18: the value as stored (2), from the 64-bit registry
    # (+16).
    "INSERT INTO \`RegLocator\` (\`Signature_\`, \`Root\`, \`Key\`, \`Name\`, \`Type\`)
        VALUES ('RememberedInstallDir', 2, 'Software\\Velmora\\Quorvane\\Quorvane ABBYY RS',
        'InstallDir', 18)"
    "INSERT INTO \`AppSearch\` (\`Property\`, \`Signature_\`)
        VALUES ('INSTALLDIR', 'RememberedInstallDir')"
    "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`)
        VALUES ('SaveGivenInstallDir', 51, 'GIVEN_INSTALLDIR', '[INSTALLDIR]')"
    "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`)
        VALUES ('RestoreGivenInstallDir', 51, 'INSTALLDIR', '[GIVEN_INSTALLDIR]')"
)
for sequence in InstallExecuteSequence InstallUISequence; do
    queries+=(
        "INSERT INTO \`$sequence\` (\`Action\`, \`Condition\`, \`Sequence\`)
            VALUES ('SaveGivenInstallDir', 'INSTALLDIR', 49)"
        "INSERT INTO \`$sequence\` (\`Action\`, \`Sequence\`) VALUES ('AppSearch', 50)"
        "INSERT INTO \`$sequence\` (\`Action\`, \`Condition\`, \`Sequence\`)
            VALUES ('RestoreGivenInstallDir', 'GIVEN_INSTALLDIR', 51)"
    )
done
queries+=(
    # Major upgrade: the older package is removed right after
    # InstallInitialize, inside the same transaction, so that a failed upgrade
    # brings the older version back; the new one then registers the service
    # afresh. The same version counts as older too (maximum inclusive, +512 on
    # MigrateFeatures' 1), so a rebuilt package replaces its twin instead of
    # installing beside it and fighting over the one service.
    "UPDATE \`InstallExecuteSequence\` SET \`Sequence\` = 1501
        WHERE \`Action\` = 'RemoveExistingProducts'"
    "DELETE FROM \`Upgrade\` WHERE \`ActionProperty\` = 'WIX_UPGRADE_DETECTED'"
    "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`)
        VALUES ('$UPGRADE_CODE', '$version', 513, 'WIX_UPGRADE_DETECTED')"
)
args=()
for q in "${queries[@]}"; do
    args+=(-q "$q")
done
msibuild "$msi" "${args[@]}"

mkdir -p "$(dirname "$output")"
mv "$msi" "$output.tmp"
mv "$output.tmp" "$output"
