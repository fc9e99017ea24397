#!/usr/bin/env bash
# Checks that no file under src/ includes a header of an area above its own
# (the areas and their order are in ARCHITECTURE.md). Prints each offending
# include line with the rule it breaks and exits 1; prints nothing when clean.
# Usage: scripts/check-includes.sh [source folder=the checkout's src]
set -uo pipefail
src=${1:-$(cd "$(dirname "$0")/.." && pwd)/src}
cd "$src" || exit 2

# folder (every file below it); include paths it must not name; why
rules=(
  'Support;Setup\.|Orvantis\.;Support sits below every area'
  'Setup.Crypto;Setup\.(Core|Bootstrapper|Platform)/|Orvantis\.Common/;Crypto sits below Core and Common'
  'Setup.Platform;Setup\.(Core|Bootstrapper|Crypto)/|Orvantis\.Common/;Platform sits below Core and Common'
  'Orvantis.Diagnostics;Setup\.|Orvantis\.Common/;the log proxy sits below every area but Support'
  'Orvantis.Common;Setup\.(Core|Bootstrapper)/;Common sits below Core'
  'Setup.Core;Setup\.Bootstrapper/;Core sits below the Bootstrapper'
  'Setup.Core/Input;Setup\.Core/Services/;Input sits below the install road'
  'Setup.Core/Install;Setup\.Core/(Services|Input)/;Install sits below the install road'
  'Setup.Core/Serialization;Setup\.Core/(Services|Input|Install|Federation|Diagnostics|Logging|Net|Http|Zip)/;Serialization knows no area above it'
  'Setup.Core/Serialization/Records;Setup\.Core/Serialization/(SetupJsonContext|SetupJsonOptions|StringOrIntConverters)\.h;records sit below the registry'
  'Setup.Core/Errors;Setup\.Core/(Services|Input|Install)/;Errors sits below Install'
  'Setup.Core/Diagnostics;Setup\.Core/(Services|Input|Install)/;Diagnostics sits below Install'
  'Setup.Core/Logging;Setup\.Core/(Services|Input|Install)/;Logging sits below Install'
  'Setup.Core/Net;Setup\.Core/(Services|Input|Install)/;Net sits below Install'
  'Setup.Core/Http;Setup\.Core/(Services|Input|Install)/;Http sits below Install'
  'Setup.Core/Zip;Setup\.Core/(Services|Input|Install)/;Zip sits below Install'
  'Setup.Core/Federation;Setup\.Core/(Services|Input|Install)/;Federation sits below Install'
  'Setup.Core/Install/Root;Setup\.Core/Install/(Manifest|Framework|Instance|Deploy|Uninstall)/;Root sits below every other Install sub-folder'
  'Setup.Core/Install/Manifest;Setup\.Core/Install/(Framework|Instance|Deploy|Uninstall)/;Manifest uses only Root and the Install root'
  'Setup.Core/Install/Framework;Setup\.Core/Install/(Manifest|Instance|Deploy|Uninstall)/;Framework uses only Root and the Install root'
  'Setup.Core/Install/Instance;Setup\.Core/Install/(Manifest|Framework|Deploy|Uninstall)/;Instance uses only Root and the Install root'
  'Setup.Core/Install/Deploy;Setup\.Core/Install/(Instance|Uninstall)/;Deploy uses Framework, Manifest, Root and the Install root'
  'Setup.Core/Install/Uninstall;Setup\.Core/Install/(Framework|Instance|Deploy)/;Uninstall uses Manifest, Root and the Install root'
)
# The files directly in Install/ are what every job shares: they name no sub-folder.
root_rule='Setup\.Core/Install/[A-Za-z]+/'

found=0
report() { [ -n "$1" ] && { printf '%s  (%s)\n' "$1" "$2"; found=1; }; }
for rule in "${rules[@]}"; do
  IFS=';' read -r dir bad why <<<"$rule"
  [ -d "$dir" ] || continue
  report "$(grep -rnE --include='*.h' --include='*.cpp' "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"($bad)" "$dir")" "$why"
done
shopt -s nullglob
root_files=(Setup.Core/Install/*.h Setup.Core/Install/*.cpp)
((${#root_files[@]})) &&
  report "$(grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"$root_rule" "${root_files[@]}")" \
    'the Install root names no sub-folder'
exit $found
