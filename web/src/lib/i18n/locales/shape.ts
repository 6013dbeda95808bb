/** Every other language must carry exactly the English keys; the compiler checks it. */
export type Translations<T> = { [K in keyof T]: T[K] extends string ? string : Translations<T[K]> };
