#!/usr/bin/env bash
# korvane-cli's Linux suites (tests/cli, built in the Linux build) against korvane-cli.exe
# under Wine: every command, JSON, exit statuses, scan, echo, the Modbus slave, batch with
# a torn report resumed. The cases are listed by name, so that a new Linux case runs here
# once it has been seen to hold on Windows too. Not listed, since they test what Windows
# does not have or does its own way, or the Linux program's own parts: the option parser
# (CliOptions, in-process), the port directory, device permissions and links (CliPort),
# the ELF's libraries, the progress line on a terminal (a Windows console draws it),
# SIGTERM and SIGHUP (Windows has Ctrl+C and Ctrl+Break, cli_wine_ports.sh), a stdout that
# nobody reads (a Windows pipe holds the writer), a file name with control characters
# (Windows refuses it), a folder given as a file (Windows says only "Permission denied"),
# thousands of ports, and checks that name the pseudo-terminal or a
# link to it where the program now sees its COM port (cli_wine_ports.sh runs a batch and
# its resume on COM ports instead), a second parity on one port (Wine's driver on a
# pseudo-terminal refuses it).
#
#   cli_wine_tests.sh KORVANE-CLI.EXE    (WINEPREFIX and KORVANE_LINUX_BUILD set)
set -euo pipefail
here=$(dirname "$(realpath "$0")")
: "${WINEPREFIX:?}" "${KORVANE_LINUX_BUILD:?}"
suite=$KORVANE_LINUX_BUILD/tests/cli/cli_tests
[ -x "$suite" ] || { echo "no $suite: build the Linux tree first" >&2; exit 1; }

cases=(
  CliAgainstModbusSlave.PollsAMapAndNamesItsBadRows
  CliAgainstModbusSlave.ReadsAndWritesItsFloatRegisters
  CliAgainstModbusSlave.ReadsEveryTypeInEveryOrderAsMbpollDoes
  CliAgainstModbusSlave.SaysEachExceptionCodeInWords
  CliAgainstModbusSlave.WritesWithSixOrSixteenAsTheSlaveSees
  CliAgainstSimulator.AHeldUpProgramJudgesTheLineNotItsOwnDelay
  CliAgainstSimulator.ALoneEchoedByteIsNoReply
  CliAgainstSimulator.ARawReplyThatRepeatsTheRequestIsTheReply
  CliAgainstSimulator.AWholeReplyEndsTheCommandWithoutWaitingForSilence
  CliAgainstSimulator.AnEchoingAdapterChangesNothing
  CliAgainstSimulator.BadInputSendsNothing
  CliAgainstSimulator.EachFailureHasItsExitStatus
  CliAgainstSimulator.EveryCommandSendsItsFrameAndPrintsTheDialogsText
  CliAgainstSimulator.RegistersReadTheMetersMapAsTypedValues
  CliAgainstSimulator.RepeatPollsAtTheInterval
  CliBatch.AMeterThatIgnoresAWriteFailsItsRow
  CliBatch.AReportCutShortIsResumedAndLeftWhole
  CliBatch.ARowWaitsForTheRowThatFreesItsNumber
  CliBatch.RenumberingOnOneBusNeverPutsTwoMetersOnOneAddress
  CliBus.AnAddressListAsksEachMeterInTurn
  CliJson.EveryLineOfEveryCommandFollowsTheManPagesSchema
  CliJson.StringsAreEscapedAndNumbersIgnoreTheLocale
  CliJson.TimeStampsParseAndIncrease
  CliListen.APortThatGoesAwayEndsTheCommand
  CliListen.PrintsEachChunkWithATimeStampUntilInterrupted
  CliOnABus.ABroadcastWriteIsSentToAllAndNoReplyDecidesIt
  CliOnABus.ALateReplyDoesNotAnswerTheNextRequest
  CliOnABus.ALineThatIsNeverQuietEndsAtTheTimeout
  CliOnABus.AReplyFromAnotherMeterIsNotTheMeterAskedsValue
  CliOnABus.AWriteAcknowledgedWhileTheProgramWasHeldUpIsOk
  CliProgram.HelpAndVersion
  CliProgram.OutputThatCannotBeWrittenIsToldWithTheRightStatus
  CliScan.AnUnplugEndsTheScanWithThePortsLoss
  CliScan.FindsTheMetersLineSettings
  CliScan.NoMeterAtAnySettingIsNoReply
)
filter=$(IFS=:; echo "${cases[*]}")
KORVANE_CLI_EXE=$(realpath "$1") KORVANE_TEST_CLI=$here/korvane-cli-wine \
  exec "$suite" --gtest_filter="$filter"
