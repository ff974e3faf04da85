#pragma once
// TNG trajectory files: reading and writing through C-style calls named as
// in the published TNG library interface.
//
// Reading: opening a file reads the general-info and molecule blocks and
// builds an index of all frame sets and the data blocks in them (block
// headers only); a data block is decoded when first asked for and kept
// until a block of the same id from another frame set is needed, so a frame
// set is decoded once however many of its frames are read. Codecs:
// uncompressed, gzip (zlib) and the TNG compression codec for positions and
// velocities with all its coders (XTC2, XTC3, triplet, stop-bit, BWLZH).
// The XTC codec (1) is not supported: its blocks read as TNG_CRITICAL.
// A block whose first stored frame lies one frame past the stride grid it
// keeps in earlier frame sets (GROMACS 2020 records a run's last step so) is
// read on that grid, as GROMACS and pytng read it.
//
// Writing: every data block is written as float64; particle data blocks
// (positions, velocities, forces) and generic blocks with gzip or
// uncompressed as requested (TNG compression requests are stored as gzip,
// which is lossless). Frame sets are written when the next frame set starts
// and when the file is closed; the general-info block is completed at close.
//
// Every size read from a file is checked against the file size (or a sane
// limit) before anything is allocated for it; malformed files give
// TNG_FAILURE or TNG_CRITICAL, never a crash.
//
// Buffers returned through `void** values` (and `int64_t** ids`) are
// allocated with malloc; the caller releases them with free().
#include <cstdint>

typedef enum { TNG_SUCCESS = 0, TNG_FAILURE = 1, TNG_CRITICAL = 2 } tng_function_status;

// Data types of values.
enum { TNG_CHAR_DATA = 0, TNG_INT_DATA = 1, TNG_FLOAT_DATA = 2, TNG_DOUBLE_DATA = 3 };
// Hash modes of reads: TNG_USE_HASH verifies the MD5 of each block read.
enum { TNG_SKIP_HASH = 0, TNG_USE_HASH = 1 };
// Block codecs.
enum { TNG_UNCOMPRESSED = 0, TNG_XTC_COMPRESSION = 1, TNG_TNG_COMPRESSION = 2, TNG_GZIP_COMPRESSION = 3 };
// Particle dependency of a data block.
enum { TNG_NON_PARTICLE_BLOCK_DATA = 0, TNG_PARTICLE_BLOCK_DATA = 1 };

// Block ids.
constexpr int64_t TNG_GENERAL_INFO = 0x0000000000000000LL;
constexpr int64_t TNG_MOLECULES = 0x0000000000000001LL;
constexpr int64_t TNG_TRAJECTORY_FRAME_SET = 0x0000000000000002LL;
constexpr int64_t TNG_PARTICLE_MAPPING = 0x0000000000000003LL;
constexpr int64_t TNG_TRAJ_BOX_SHAPE = 0x0000000010000000LL;
constexpr int64_t TNG_TRAJ_POSITIONS = 0x0000000010000001LL;
constexpr int64_t TNG_TRAJ_VELOCITIES = 0x0000000010000002LL;
constexpr int64_t TNG_TRAJ_FORCES = 0x0000000010000003LL;

struct tng_trajectory;
typedef struct tng_trajectory* tng_trajectory_t;

// Opens `filename` with mode 'r' (read) or 'w' (create or truncate, write).
tng_function_status tng_util_trajectory_open(const char* filename, char mode, tng_trajectory_t* tng_data_p);
// Writes out what a writer still holds, closes the file and releases the
// handle; *tng_data_p becomes null. A null handle is accepted.
tng_function_status tng_util_trajectory_close(tng_trajectory_t* tng_data_p);

// Reading.
tng_function_status tng_num_particles_get(tng_trajectory_t tng_data, int64_t* n);
// The number of frames: one past the last frame number of the last frame set.
tng_function_status tng_num_frames_get(tng_trajectory_t tng_data, int64_t* n);
tng_function_status tng_distance_unit_exponential_get(tng_trajectory_t tng_data, int64_t* exp);
// All frames of a non-particle block, frame-major. n_frames counts the
// frames that hold values.
tng_function_status tng_data_vector_get(tng_trajectory_t tng_data, int64_t block_id, void** values, int64_t* n_frames,
                                        int64_t* stride_length, int64_t* n_values_per_frame, char* type);
// Frames start_frame_nr..end_frame_nr (frame numbers) of a non-particle
// block. TNG_FAILURE when one of them has no value of the block.
tng_function_status tng_data_vector_interval_get(tng_trajectory_t tng_data, int64_t block_id, int64_t start_frame_nr,
                                                 int64_t end_frame_nr, char hash_mode, void** values,
                                                 int64_t* stride_length, int64_t* n_values_per_frame, char* type);
// The same for a particle block; values are frame, particle, value.
tng_function_status tng_particle_data_vector_interval_get(tng_trajectory_t tng_data, int64_t block_id,
                                                          int64_t start_frame_nr, int64_t end_frame_nr, char hash_mode,
                                                          void** values, int64_t* n_particles, int64_t* stride_length,
                                                          int64_t* n_values_per_frame, char* type);
// The time of a frame in seconds.
tng_function_status tng_util_time_of_frame_get(tng_trajectory_t tng_data, int64_t frame_nr, double* time);
// The first frame after `current_frame` that holds a value of any of the
// requested blocks (of any block when n_requested_data_block_ids is 0),
// and which of them it holds (*data_block_ids_in_next_frame: malloc'ed).
tng_function_status tng_util_trajectory_next_frame_present_data_blocks_find(
    tng_trajectory_t tng_data, int64_t current_frame, int64_t n_requested_data_block_ids,
    const int64_t* requested_data_block_ids, int64_t* next_frame, int64_t* n_data_blocks_in_next_frame,
    int64_t** data_block_ids_in_next_frame);

// Writing (mode 'w').
tng_function_status tng_implicit_num_particles_set(tng_trajectory_t tng_data, int64_t n);
tng_function_status tng_distance_unit_exponential_set(tng_trajectory_t tng_data, int64_t exp);
tng_function_status tng_compression_precision_set(tng_trajectory_t tng_data, double precision);
tng_function_status tng_num_frames_per_frame_set_set(tng_trajectory_t tng_data, int64_t n);
tng_function_status tng_time_per_frame_set(tng_trajectory_t tng_data, double time);
tng_function_status tng_util_pos_write_interval_double_set(tng_trajectory_t tng_data, int64_t i);
tng_function_status tng_util_vel_write_interval_double_set(tng_trajectory_t tng_data, int64_t i);
tng_function_status tng_util_force_write_interval_double_set(tng_trajectory_t tng_data, int64_t i);
tng_function_status tng_util_box_shape_write_interval_double_set(tng_trajectory_t tng_data, int64_t i);
tng_function_status tng_util_generic_write_interval_double_set(tng_trajectory_t tng_data, int64_t i,
                                                               int64_t n_values_per_frame, int64_t block_id,
                                                               const char* block_name, char particle_dependency,
                                                               char compression);
// Positions, velocities and forces: n_particles x 3 values; box: nine.
tng_function_status tng_util_pos_with_time_double_write(tng_trajectory_t tng_data, int64_t frame_nr, double time,
                                                        const double* positions);
tng_function_status tng_util_vel_with_time_double_write(tng_trajectory_t tng_data, int64_t frame_nr, double time,
                                                        const double* velocities);
tng_function_status tng_util_force_with_time_double_write(tng_trajectory_t tng_data, int64_t frame_nr, double time,
                                                          const double* forces);
tng_function_status tng_util_box_shape_with_time_double_write(tng_trajectory_t tng_data, int64_t frame_nr, double time,
                                                              const double* box_shape);
tng_function_status tng_util_generic_with_time_double_write(tng_trajectory_t tng_data, int64_t frame_nr, double time,
                                                            const double* values, int64_t n_values_per_frame,
                                                            int64_t block_id, const char* block_name,
                                                            char particle_dependency, char compression);
