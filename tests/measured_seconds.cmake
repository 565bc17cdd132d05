# The seconds each test took in a whole run of the suite on 2 cores (`taskset -c 0,1
# scripts/test.sh`, ctest -j 2), for the tests of 10 s and more. ctest starts the costliest tests
# first: with these the long ones no longer wait behind tests whose time-out only looks long, and
# the short ones fill the cores at the end. Once a build folder has run the suite, ctest uses the
# times it recorded there instead. A fixture's set-up counts the tests that wait for it.
#
# Sets the COST of the tests of the calling folder that were measured, and raises their TIMEOUT
# to ten times the seconds where it is less.
function(kalmo_set_measured_costs)
  set(timeout_factor 10)
  set(pairs
    example_basin_plausible_cold 212
    example_basin_plausible_spinup_np3 319  # 199 + np3 76 + plausible 44
    example_basin_plausible_spinup_np1 311  # 188 + np1 79 + plausible 44
    example_basin_full 177
    example_basin_plausible_glacier_spinup 254  # 156 + plausible_glacier 98
    example_basin_np123 142
    example_basin_state_checks 130
    example_basin_river_links 124
    interrupt_menu_test 124
    bench_full_model_step_bench 121
    example_basin_warm_start_full_half 112
    model_run_test 108
    example_basin_plausible_glacier_np3 106
    kalmo_failure_on_other_ranks 100
    example_basin_plausible_glacier 98
    example_basin_warm_start_full_stopped 85
    example_basin_warm_start_glacier 80
    example_basin_plausible_np1 123  # 79 + plausible 44
    example_basin_layered_snow 79
    example_basin_glacier 78
    example_basin_plausible_np3 120  # 76 + plausible 44
    kalmo_tables_on_disk 70  # 52 alone on 2 cores since the held run waits stopped
    example_basin_warm_start_netcdf 66
    example_basin_prespinup 65
    example_balance_report_glacier 64
    example_basin_tracers 63
    example_balance_report_sumtrib_inflow 60
    example_basin_silting_up 60
    example_basin_warm_start 59
    example_basin_warm_start_layered_snow 56
    bench_model_step_bench 55
    example_basin_warm_start_full_later_day 53
    example_basin_data_end 52
    example_basin_warm_start_tracers 52
    example_basin_warm_start_full_midnight 46
    example_balance_report_routing 45
    example_basin_plausible 44
    bench_ascii_grid_read_bench 44
    example_basin_water_balance 42
    example_balance_report_glacier_vertical 42
    example_basin_warm_start_snow_energy_balance 42
    example_basin_warm_start_full_run 94  # 41 + its longest follower, full_later_day 53
    example_basin_warm_start_full_melt 41
    example_basin_irrigation 41
    example_basin_sync_count 40
    example_basin_warm_start_full 40
    example_balance_report_vertical 38
    soil_model_run_test 38
    example_generator_flags 38
    example_balance_report_default 37
    example_balance_report_full 33
    example_groundwater_no_outlet 33
    example_basin_water_balance_glacier 31
    example_balance_report_irrigation 31
    bench_surface_routing_step_bench 30
    example_basin_water_balance_groundwater 30
    soil_model_setup_mpi_test_np4 30
    example_balance_report_glacier_static_snow_first 29
    soil_model_setup_mpi_test_np3 29
    example_basin_dry_recession 28
    example_balance_report_river_links 28
    example_balance_report_layered_snow 28
    interception_model_mpi_test_np4 27
    example_balance_report_glacier_static 27
    example_basin_snow_dump_stop 26
    bench_landuse_update_bench 26
    example_basin_water_balance_layered_snow 25
    external_model_test 24
    example_basin_water_balance_glacier_snow_first 24
    bench_grid_read_exchange_bench 23
    example_balance_report_no_surface_routing 22
    soil_model_setup_mpi_test_np2 20
    interception_model_mpi_test_np3 20
    interception_model_mpi_test_np2 19
    example_basin_irrigation_groundwater 18
    bench_data_assimilation_bench 18
    soil_model_step_mpi_test_np3 17
    soil_model_setup_mpi_test_np1 17
    verdunstungsmodellklasse_test 17
    example_balance_report_ponding 17
    soil_heat_mpi_test_np3 16
    meteointerpol_step_mpi_test_np3 16
    bench_surface_kernels_bench 16
    meteointerpol_step_mpi_test_np4 16
    soil_model_step_mpi_test_np4 15
    surfaceroutingclass_test 15
    soil_reinfiltration_mpi_test_np3 14
    soil_model_step_mpi_test_np2 14
    glacier_precipitation_test 14
    layered_snow_column_mpi_test_np3 14
    glacier_run_mpi_test_np3 14
    soil_tracer_mass_mpi_test_np4 13
    data_assimilation_mpi_test_np4 13
    snow_run_mpi_test_np3 13
    soil_model_step_mpi_test_np1 13
    gwflowclass_mpi_test_np3 13
    entry_test 13
    bench_evapotranspiration_bench 12
    soil_reinfiltration_mpi_test_np2 12
    data_assimilation_mpi_test_np3 12
    bench_soil_column_bench 12
    soil_heat_mpi_test_np4 12
    layered_snow_column_mpi_test_np2 12
    abflussmodellklasse_step_test 12
    soil_tracer_setup_mpi_test_np4 12
    soil_tracer_mass_mpi_test_np3 12
    bench_irrigation_step_bench 12
    layered_snow_setup_mpi_test_np3 12
    bench_soil_model_step_bench 12
    setup_grids_mpi_test_np3 12
    glacier_run_mpi_test_np4 12
    layered_snow_column_mpi_test_np4 11
    irrigationclass_mpi_test_np3 11
    setup_grids_mpi_test_np4 11
    layered_snow_setup_mpi_test_np4 11
    bench_interception_bench 11
    gwflowclass_mpi_test_np4 11
    interception_model_mpi_test_np1 11
    silting_up_mpi_test_np4 11
    snow_run_mpi_test_np4 11
    soil_reinfiltration_mpi_test_np4 11
    abflussmodellklasse_mpi_test_np4 11
    irrigationclass_mpi_test_np4 11
    soil_tracer_mass_mpi_test_np2 11
    gif_reader_test 11
    evapotranspiration_mpi_test_np3 11
    glacier_run_mpi_test_np2 11
    layered_snow_setup_mpi_test_np2 11
    soil_heat_mpi_test_np2 11
    setup_steps_mpi_test_np3 11
    soil_lake_mpi_test_np4 11
    surfaceroutingclass_mpi_test_np4 11
    soil_tracer_setup_mpi_test_np1 10
    soil_tracer_setup_mpi_test_np3 10
    meteointerpol_step_mpi_test_np2 10
    soil_lake_mpi_test_np3 10
    domain_decomposition_mpi_test_np4 10
    silting_up_mpi_test_np3 10
    grid_file_reader_mpi_test_np4 10
    bench_radiation_correction_bench 10
  )
  while(pairs)
    list(POP_FRONT pairs name seconds)
    if(TEST ${name})
      set_tests_properties(${name} PROPERTIES COST ${seconds})
      # A time-out is there to end a hung test, not to judge its pace: beside other work (a
      # load of 30 on 8 cores) a test took five times as long as here and overran a time-out
      # of three times. Ten times these seconds at least.
      get_test_property(${name} TIMEOUT timeout)
      math(EXPR least "${seconds} * ${timeout_factor}")
      if(NOT timeout OR timeout LESS least)
        set_tests_properties(${name} PROPERTIES TIMEOUT ${least})
      endif()
    endif()
  endwhile()
endfunction()
