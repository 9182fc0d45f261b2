<#
.SYNOPSIS
  The checks that only a real Windows PC can answer, after the installer has run (Wine has no real
  Service Control Manager, Event Log, ACLs, firewall or smart-card service). Run it in an elevated
  PowerShell (5.1 or later) on a test PC:

    powershell -ExecutionPolicy Bypass -File windows-smoke.ps1 [-Installer RUDORudu_reader_Setup.exe] [-Uninstall]

  -Installer   first installs (or updates) silently with the switches the updater passes, and checks its log
  -Uninstall   at the end runs the uninstaller silently and checks what it leaves behind
  -SkipCard    leaves out the card read (no reader at hand)
  -Version     the version the service must answer on /version (default: the build's, 1.7.5)

  Each check prints PASS, FAIL or SKIP; the exit code is the number of failures.
  This file is UTF-8 with a byte-order mark: without one, Windows PowerShell 5.1 reads it in the
  ANSI code page and garbles the Thai prompts.
#>
param(
  [string]$Installer = "",
  [switch]$Uninstall,
  [switch]$SkipCard,
  [string]$Version = "1.7.5"
)

$ErrorActionPreference = "Stop"
$ServiceName = "RUDORuduReader"
$UninstallKey = "HKLM:\Software\Microsoft\Windows\CurrentVersion\Uninstall\$ServiceName"
$SettingsDir = Join-Path $env:ProgramData "ORVA\$ServiceName"
$FirewallRule = "RUDORudu Reader Bridge"
$script:Failures = 0

function Pass([string]$what) { Write-Host "PASS  $what" -ForegroundColor Green }
function Fail([string]$what) { Write-Host "FAIL  $what" -ForegroundColor Red; $script:Failures++ }
function Skip([string]$what) { Write-Host "SKIP  $what" -ForegroundColor Yellow }
function Check([string]$what, [bool]$ok, [string]$detail = "") {
  if ($ok) { Pass $what } else { Fail "$what $detail" }
}

function Get-Port {
  $config = Join-Path $SettingsDir "config.json"
  if (Test-Path $config) {
    try {
      $port = (Get-Content $config -Raw | ConvertFrom-Json).port
      if ($port -ge 1024 -and $port -le 65535) { return [int]$port }
    } catch { }
  }
  return 8008
}

function Get-Url([string]$path) {
  # Raw answer of the local service: status code and body, also for error statuses.
  $url = "http://localhost:$(Get-Port)$path"
  try {
    $r = Invoke-WebRequest -Uri $url -UseBasicParsing -TimeoutSec 60
    return @{ Status = [int]$r.StatusCode; Body = [string]$r.Content }
  } catch [System.Net.WebException] {
    if ($_.Exception.Response) {
      $reader = New-Object System.IO.StreamReader($_.Exception.Response.GetResponseStream())
      return @{ Status = [int]$_.Exception.Response.StatusCode; Body = $reader.ReadToEnd() }
    }
    return @{ Status = 0; Body = $_.Exception.Message }
  }
}

$principal = New-Object Security.Principal.WindowsPrincipal([Security.Principal.WindowsIdentity]::GetCurrent())
if (-not $principal.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)) {
  Write-Host "Run this script from an elevated PowerShell (Run as administrator)." -ForegroundColor Red
  exit 1
}

Write-Host "== Installer"
if ($Installer -ne "") {
  $log = Join-Path $env:TEMP "orva smoke install.log"
  # The updater's switches, the log path quoted as the updater quotes it.
  $p = Start-Process -FilePath $Installer -Wait -PassThru `
    -ArgumentList "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SP- /LOG=`"$log`""
  Check "installer ended with exit code 0" ($p.ExitCode -eq 0) "(exit code $($p.ExitCode))"
  Check "installer wrote its log" ((Test-Path $log) -and ((Get-Content $log -Raw) -match "setup finished")) $log
  if (Test-Path $log) { Get-Content $log | ForEach-Object { Write-Host "      $_" } }
} else {
  Skip "no -Installer given: checking the installation that is there"
}
$installDir = (Get-ItemProperty -Path $UninstallKey -ErrorAction SilentlyContinue).InstallLocation
Check "uninstall entry in Apps and Features" ($null -ne $installDir)
if ($null -eq $installDir) { $installDir = Join-Path $env:ProgramFiles "RUDORudu Reader" }
foreach ($f in "orva-service.exe", "orva-settings.exe", "logo.png", "app.ico", "uninstall.exe") {
  Check "$f in $installDir" (Test-Path (Join-Path $installDir $f))
}
$shortcut = Join-Path $env:ProgramData "Microsoft\Windows\Start Menu\Programs\RUDORudu Reader"
Check "Start-menu entry for the settings window" ((Get-ChildItem $shortcut -Filter *.lnk -ErrorAction SilentlyContinue).Count -ge 1)

Write-Host "== Service Control Manager"
$svc = Get-Service -Name $ServiceName -ErrorAction SilentlyContinue
Check "service $ServiceName is installed" ($null -ne $svc)
if ($svc) {
  $cim = Get-CimInstance Win32_Service -Filter "Name='$ServiceName'"
  Check "display name is 'RUDORudu Reader Service'" ($cim.DisplayName -eq "RUDORudu Reader Service") $cim.DisplayName
  Check "starts automatically at boot" ($cim.StartMode -eq "Auto") $cim.StartMode
  Check "runs as the local system account" ($cim.StartName -eq "LocalSystem") $cim.StartName
  Check "program is the installed orva-service.exe" ($cim.PathName.Trim('"') -eq (Join-Path $installDir "orva-service.exe")) $cim.PathName
  Check "service is running" ($svc.Status -eq "Running") $svc.Status
  & sc.exe qc $ServiceName | ForEach-Object { Write-Host "      $_" }
}

Write-Host "== Local HTTP"
$v = Get-Url "/version"
Check "/version on port $(Get-Port) answers $Version" (($v.Status -eq 200) -and ($v.Body.Trim() -match [regex]::Escape($Version))) "($($v.Status): $($v.Body))"
$c = Get-Url "/bridge"
Check "/bridge console answers on this PC" ($c.Status -eq 200) "($($c.Status))"

Write-Host "== Event Log"
Check "event source $ServiceName is registered" ([System.Diagnostics.EventLog]::SourceExists($ServiceName))
$events = Get-WinEvent -FilterHashtable @{ LogName = "Application"; ProviderName = $ServiceName } -MaxEvents 10 -ErrorAction SilentlyContinue
Check "the service wrote to the Application log" ($null -ne $events -and @($events).Count -ge 1)
if ($events) { $events | Select-Object -First 5 | ForEach-Object { Write-Host "      $($_.TimeCreated) [$($_.LevelDisplayName)] $($_.Message)" } }

Write-Host "== Access to the settings folder"
# bridge.json and the spool are limited to the local system account and the Administrators group.
$allowed = @("S-1-5-18", "S-1-5-32-544")
foreach ($item in (Join-Path $SettingsDir "bridge.json"), (Join-Path $SettingsDir "bridge")) {
  if (-not (Test-Path $item)) { Skip "$item does not exist yet (set the bridge up in the console first)"; continue }
  & icacls.exe $item | ForEach-Object { Write-Host "      $_" }
  $acl = Get-Acl $item
  $sids = $acl.Access | ForEach-Object { $_.IdentityReference.Translate([Security.Principal.SecurityIdentifier]).Value } | Sort-Object -Unique
  $others = @($sids | Where-Object { $allowed -notcontains $_ })
  Check "${item}: only SYSTEM and Administrators" ($others.Count -eq 0) "(also: $($others -join ', '))"
  Check "${item}: inheritance removed" ($acl.AreAccessRulesProtected)
}

Write-Host "== Firewall"
$rule = & netsh.exe advfirewall firewall show rule name="$FirewallRule" 2>&1
if ($LASTEXITCODE -eq 0) {
  $rule | ForEach-Object { Write-Host "      $_" }
  Check "firewall rule '$FirewallRule' is inbound TCP and enabled" (($rule -match "Direction:\s+In") -and ($rule -match "Protocol:\s+TCP") -and ($rule -match "Enabled:\s+Yes"))
  $answer = Read-Host "Does LocalPort list exactly the ports of the devices set to listen in the console? (y/n)"
  Check "firewall rule ports match the listening devices" ($answer -eq "y")
} else {
  Skip "no rule '$FirewallRule' (expected only while some device listens; add one in the console to check)"
}

Write-Host "== Card reader (winscard)"
if ($SkipCard) {
  Skip "card read (-SkipCard)"
} else {
  Read-Host "Remove any card from the reader, then press Enter" | Out-Null
  $r = Get-Url "/reader"
  Check "/reader without a card answers a clean error" (($r.Body | ConvertFrom-Json).status -eq "error") $r.Body
  Read-Host "Insert a Thai national ID card into the reader, then press Enter" | Out-Null
  $r = Get-Url "/reader"
  $card = $null
  try { $card = $r.Body | ConvertFrom-Json } catch { }
  $ok = ($null -ne $card) -and ($card.status -eq "success") -and ($card.card_data.citizen_code -match "^\d{13}$")
  Check "/reader reads the card (status success, 13-digit citizen number)" $ok "($($r.Status): $($r.Body.Substring(0, [Math]::Min(300, $r.Body.Length))))"
  if ($ok) {
    $masked = $card.card_data.citizen_code.Substring(0, 1) + "xxxxxxxxx" + $card.card_data.citizen_code.Substring(10)
    Write-Host "      citizen number $masked, photo $($card.card_data.photo.Length) characters"
    $answer = Read-Host "Are the Thai and English names shown in the console's card view correct? (y/n)"
    Check "names decoded from TIS-620 read right" ($answer -eq "y")
  }
}

Write-Host "== Settings window"
$answer = Read-Host "Open 'ตั้งค่า RUDORudu Reader' from the Start menu: does it ask for elevation, show the green 'กำลังทำงาน' status and the port? (y/n/s to skip)"
if ($answer -eq "s") { Skip "settings window" } else { Check "settings window starts elevated and shows the running service" ($answer -eq "y") }

if ($Uninstall) {
  Write-Host "== Uninstall"
  $log = Join-Path $env:TEMP "orva smoke uninstall.log"
  # The uninstaller copies itself to TEMP and returns at once; wait for the service to disappear.
  Start-Process -FilePath (Join-Path $installDir "uninstall.exe") -Wait -ArgumentList "/VERYSILENT /SUPPRESSMSGBOXES /LOG=`"$log`""
  $deadline = (Get-Date).AddSeconds(60)
  while ((Get-Date) -lt $deadline -and ((Get-Service -Name $ServiceName -ErrorAction SilentlyContinue) -or (Test-Path $installDir))) {
    Start-Sleep -Milliseconds 500
  }
  Check "service removed" ($null -eq (Get-Service -Name $ServiceName -ErrorAction SilentlyContinue))
  Check "event source removed" (-not [System.Diagnostics.EventLog]::SourceExists($ServiceName))
  Check "program folder removed" (-not (Test-Path $installDir))
  Check "Start-menu entry removed" (-not (Test-Path $shortcut))
  Check "uninstall entry removed" (-not (Test-Path $UninstallKey))
  & netsh.exe advfirewall firewall show rule name="$FirewallRule" *> $null
  Check "firewall rule removed" ($LASTEXITCODE -ne 0)
  Check "settings folder in ProgramData kept" (Test-Path $SettingsDir)
  if (Test-Path $log) { Get-Content $log | ForEach-Object { Write-Host "      $_" } }
}

Write-Host ""
if ($script:Failures -eq 0) { Write-Host "All checks passed." -ForegroundColor Green } else { Write-Host "$($script:Failures) check(s) failed." -ForegroundColor Red }
exit $script:Failures
