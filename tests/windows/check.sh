# The checks of the Wine stage's shell tests, sourced: check WHAT EXPECTED ACTUAL passes
# when ACTUAL matches the pattern EXPECTED, and tells both when it does not; end_checks
# prints the count and fails when one failed.
passed=0
failed=0
check() {
  local what=$1 expected=$2 actual=$3
  if [[ $actual == $expected ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAILED: %s\n  expected: %s\n  actual:   %s\n' "$what" "$expected" "$actual"
  fi
}
end_checks() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
