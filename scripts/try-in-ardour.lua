-- Drives Ardour's headless Lua session (ardour7-lua) through what a user does with the plug-in, in
-- three phases (QUENOVA_ARDOUR_PHASE): "create" builds, rolls and saves the session; "reopen" loads
-- it again (the script has given the instrument a pattern meanwhile), checks the master level
-- while rolling and silence while stopped, automates and sets a macro, deactivates and bypasses
-- the instrument, adds and removes a second instance while rolling, and saves with the automation
-- playing; "retempo" loads it, sets the tempo to 90 BPM and saves; "tempochange" loads it, sets a
-- tempo of QUENOVA_ARDOUR_TEMPO_BEFORE from the start and QUENOVA_ARDOUR_TEMPO_AFTER from quarter
-- note QUENOVA_ARDOUR_TEMPO_CHANGE_QUARTER on, rolls across the change and saves.
-- scripts/try-in-ardour exports between and after them with Ardour's own ardour7-export. Prints
-- "== step" lines, "FAIL: why" on a failure and "ALL DONE" at the end.
local dir = assert(os.getenv("QUENOVA_ARDOUR_DIR"), "QUENOVA_ARDOUR_DIR unset")
local phase = os.getenv("QUENOVA_ARDOUR_PHASE")
local name = "quenova-try"
local rate = 48000
local pluginName = "Quenova Sequencer"
local macroParameter = 1 -- "MOD 1"

local function step(text) print("== " .. text); io.stdout:flush() end
local function check(ok, text) if not ok then error("FAIL: " .. text, 0) end end

local function findInstrument(session)
  for route in session:get_routes():iter() do
    local i = 0
    while true do
      local proc = route:nth_plugin(i)
      if proc:isnil() then break end
      if proc:name() == pluginName then return proc end
      i = i + 1
    end
  end
  return nil
end

local function locateToStart(session)
  session:request_locate(0, false, ARDOUR.LocateTransportDisposition.MustStop, ARDOUR.TransportRequestSource.TRS_UI)
  for _ = 1, 50 do
    if session:transport_sample() == 0 and not session:transport_rolling() then return end
    sleep(0.05)
  end
  check(false, "locate to 0 did not finish")
end

local function roll(session, seconds)
  locateToStart(session)
  session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
  sleep(seconds)
  local reached = session:transport_sample()
  session:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
  for _ = 1, 50 do if not session:transport_rolling() then break end sleep(0.05) end
  print(string.format("rolled to sample %d (%.2f s)", reached, reached / rate))
  check(reached > rate * seconds / 2, "the transport did not advance")
  check(not session:transport_rolling(), "the transport did not stop")
end

-- The master bus's peak meter in dB, the louder channel. Its reading falls off slowly after the
-- sound ends (Ardour's meter falloff), and the headless tool binds no reset of it.
local function masterPeakDb(session)
  local meter = session:master_out():peak_meter()
  return math.max(meter:meter_level(0, ARDOUR.MeterType.MeterPeak), meter:meter_level(1, ARDOUR.MeterType.MeterPeak))
end

-- The loudest reading over `seconds`, read every 20 ms.
local function loudestMasterPeakDb(session, seconds)
  local loudest = -math.huge
  for _ = 1, math.floor(seconds / 0.02) do
    loudest = math.max(loudest, masterPeakDb(session))
    sleep(0.02)
  end
  return loudest
end

-- Whether the meter falls below `floorDb` within `seconds` and then stays there for one second:
-- any sound while stopped holds it up.
local function masterFallsSilent(session, floorDb, seconds)
  for _ = 1, math.floor(seconds / 0.05) do
    if masterPeakDb(session) < floorDb then
      return loudestMasterPeakDb(session, 1) < floorDb
    end
    sleep(0.05)
  end
  return false
end

local function parameterValue(proc, index)
  return (ARDOUR.LuaAPI.get_processor_param(proc, index, true))
end

local function create()
  step("create session")
  local session = create_session(dir, name, rate)
  check(session ~= nil, "create_session")
  print("backend", AudioEngine:current_backend_name(), "rate", session:nominal_sample_rate())

  step("add a MIDI track whose instrument is " .. pluginName)
  local info = ARDOUR.LuaAPI.new_plugin_info(pluginName, ARDOUR.PluginType.VST3)
  check(not info:isnil(), pluginName .. " is not among Ardour's VST3 plug-ins")
  do
    local tracks = session:new_midi_track(ARDOUR.ChanCount(ARDOUR.DataType("midi"), 1),
                                          ARDOUR.ChanCount(ARDOUR.DataType("audio"), 2),
                                          true, info, nil, nil, 1, "Quenova",
                                          ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true, false)
    check(tracks:size() == 1, "new_midi_track")
  end
  local proc = findInstrument(session)
  check(proc ~= nil, "the instrument is not on the track")
  local plug = proc:to_insert():plugin(0)
  for j = 0, plug:parameter_count() - 1 do
    if plug:parameter_is_control(j) and plug:parameter_is_input(j) then
      print("  parameter", j, plug:parameter_label(j), parameterValue(proc, j))
    end
  end
  check(plug:parameter_label(macroParameter) == "MOD 1", "parameter 1 is not MOD 1")

  step("roll")
  roll(session, 3)

  step("set MOD 1, save, close")
  ARDOUR.LuaAPI.set_processor_param(proc, macroParameter, 0.625)
  sleep(0.2)
  check(math.abs(parameterValue(proc, macroParameter) - 0.625) < 1e-3, "MOD 1 did not take 0.625")
  proc, plug, info = nil, nil, nil
  check(session:save_state("", false, false, false) == 0, "save_state")
  session = nil
  collectgarbage()
  close_session()
end

local function reopen()
  step("reopen")
  local session = load_session(dir, name)
  check(session ~= nil, "load_session")
  local proc = findInstrument(session)
  check(proc ~= nil, "the instrument was lost on reload")
  print("MOD 1 after reload", parameterValue(proc, macroParameter))
  check(math.abs(parameterValue(proc, macroParameter) - 0.625) < 1e-3, "MOD 1 was not restored")
  roll(session, 3)

  step("the level while rolling, silence while stopped")
  do
    locateToStart(session)
    session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
    sleep(0.2)
    local rolling = loudestMasterPeakDb(session, 1.5)
    session:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
    for _ = 1, 50 do if not session:transport_rolling() then break end sleep(0.05) end
    local silent = masterFallsSilent(session, -90, 12)
    print(string.format("master peak rolling %.2f dB, then %.2f dB while stopped", rolling, masterPeakDb(session)))
    -- The sample's level is 0.5: -6.02 dB.
    check(math.abs(rolling + 6.02) < 0.2, "the level while rolling is not the sample's")
    check(silent, "not silent while stopped")
  end

  step("automate MOD 1 and play the automation back")
  do
    local al, cl, pd = ARDOUR.LuaAPI.plugin_automation(proc, macroParameter)
    check(not al:isnil(), "no automation list for MOD 1")
    session:begin_reversible_command("Quenova automation")
    local before = al:get_state()
    local second = Temporal.timecnt_t(rate)
    for i = 0, 20 do
      cl:add(Temporal.timepos_t(0) + second:scale(Temporal.ratio(i, 10)),
             pd.lower + ((i % 5) / 4) * (pd.upper - pd.lower), false, true)
    end
    session:add_command(al:memento_command(before, al:get_state()))
    session:commit_reversible_command(nil)
    print("automation events", al:size())
    local control = proc:to_automatable():automation_control(
      Evoral.Parameter(ARDOUR.AutomationType.PluginAutomation, 0, macroParameter), false)
    check(not control:isnil(), "no automation control for MOD 1")
    control:set_automation_state(ARDOUR.AutoState.Play)
    roll(session, 2.5)
    print("MOD 1 after the automation", parameterValue(proc, macroParameter))
    check(math.abs(parameterValue(proc, macroParameter) - pd.lower) < 1e-3, "MOD 1 did not follow the automation")
    -- Ardour 7.3's Lua session has no undo or redo to try on it.
    control:set_automation_state(ARDOUR.AutoState.Off)
  end

  step("set MOD 1 by hand while rolling")
  locateToStart(session)
  session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
  for _, v in ipairs({ 0.25, 0.5, 1.0, 0.0 }) do
    ARDOUR.LuaAPI.set_processor_param(proc, macroParameter, v)
    sleep(0.2)
    print("MOD 1 set", v, "reads", parameterValue(proc, macroParameter))
    check(math.abs(parameterValue(proc, macroParameter) - v) < 1e-3, "MOD 1 did not follow")
  end

  step("deactivate, activate and bypass it while rolling")
  proc:deactivate()
  sleep(0.3)
  check(not proc:active(), "the instrument did not deactivate")
  proc:activate()
  sleep(0.3)
  check(proc:active(), "the instrument did not activate")
  local bypassParameter = 10
  check(proc:to_insert():plugin(0):parameter_label(bypassParameter) == "Bypass", "parameter 10 is not Bypass")
  ARDOUR.LuaAPI.set_processor_param(proc, bypassParameter, 1)
  sleep(0.3)
  ARDOUR.LuaAPI.set_processor_param(proc, bypassParameter, 0)
  sleep(0.3)

  step("a second instance on a second track, removed while rolling")
  do
    local info = ARDOUR.LuaAPI.new_plugin_info(pluginName, ARDOUR.PluginType.VST3)
    local tracks = session:new_midi_track(ARDOUR.ChanCount(ARDOUR.DataType("midi"), 1),
                                          ARDOUR.ChanCount(ARDOUR.DataType("audio"), 2),
                                          true, info, nil, nil, 1, "Quenova 2",
                                          ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true, false)
    check(tracks:size() == 1, "the second track")
    local second = tracks:front()
    sleep(0.5)
    check(second:remove_processor(second:nth_plugin(0), nil, true) == 0, "removing the second instance")
    sleep(0.3)
    check(second:nth_plugin(0):isnil(), "the second instance is still there")
  end
  session:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
  sleep(0.2)

  step("save with the automation playing, close")
  proc:to_automatable():automation_control(
    Evoral.Parameter(ARDOUR.AutomationType.PluginAutomation, 0, macroParameter), false):set_automation_state(ARDOUR.AutoState.Play)
  proc = nil
  check(session:save_state("", false, false, false) == 0, "save_state")
  session = nil
  collectgarbage()
  close_session()
end

local function retempo()
  step("reopen and set the tempo to 90 BPM")
  local session = load_session(dir, name)
  check(session ~= nil, "load_session")
  local map = Temporal.TempoMap.write_copy()
  map:set_tempo(Temporal.Tempo(90, 90, 4), Temporal.timepos_t(0))
  Temporal.TempoMap.update(map)
  map = nil
  local tempo = Temporal.TempoMap.read():tempo_at(Temporal.timepos_t(0))
  print("tempo now", tempo:note_types_per_minute())
  check(math.abs(tempo:note_types_per_minute() - 90) < 1e-6, "the tempo did not change")
  roll(session, 1)
  check(session:save_state("", false, false, false) == 0, "save_state")
  session = nil
  collectgarbage()
  close_session()
end

local function tempoChange()
  local before = tonumber(os.getenv("QUENOVA_ARDOUR_TEMPO_BEFORE"))
  local after = tonumber(os.getenv("QUENOVA_ARDOUR_TEMPO_AFTER"))
  local quarter = tonumber(os.getenv("QUENOVA_ARDOUR_TEMPO_CHANGE_QUARTER"))
  check(before and after and quarter, "the tempo change is not set in the environment")
  step(string.format("reopen, %g BPM from the start, %g BPM from quarter note %g", before, after, quarter))
  local session = load_session(dir, name)
  check(session ~= nil, "load_session")
  local change = Temporal.timepos_t.from_ticks(Temporal.ticks_per_beat * quarter)
  local map = Temporal.TempoMap.write_copy()
  map:set_tempo(Temporal.Tempo(before, before, 4), Temporal.timepos_t(0))
  map:set_tempo(Temporal.Tempo(after, after, 4), change)
  Temporal.TempoMap.update(map)
  map = nil
  local changeSample = change:samples()
  local read = Temporal.TempoMap.read()
  local first = read:tempo_at(Temporal.timepos_t(0)):note_types_per_minute()
  local second = read:tempo_at(Temporal.timepos_t(changeSample + 1)):note_types_per_minute()
  read = nil
  print(string.format("tempo %g BPM, then %g BPM from sample %d", first, second, changeSample))
  check(math.abs(first - before) < 1e-6 and math.abs(second - after) < 1e-6, "the tempo map did not change")
  -- Rolls across the change while the plug-in plays.
  roll(session, changeSample / rate + 1)
  check(session:save_state("", false, false, false) == 0, "save_state")
  session = nil
  collectgarbage()
  close_session()
end

-- Every Lua reference to a route or plug-in is dropped and collected before its session closes:
-- Ardour 7.3 crashes when the collector frees a route after the session's ports are gone. Its
-- exporter (SimpleExport) corrupts the heap in this tool with any instrument, Ardour's own synth
-- included, hence ardour7-export. Leaving without closing the Lua state skips a last collection.
local phases = { create = create, reopen = reopen, retempo = retempo, tempochange = tempoChange }
check(phases[phase] ~= nil, "QUENOVA_ARDOUR_PHASE must be create, reopen, retempo or tempochange")
local ok, err = pcall(phases[phase])
if not ok then
  print(tostring(err))
  collectgarbage()
  close_session()
  io.stdout:flush()
  os.exit(1, false)
end
print("ALL DONE")
io.stdout:flush()
os.exit(0, false)
