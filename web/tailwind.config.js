/** @type {import('tailwindcss').Config} */
export default {
  darkMode: 'class',
  content: ['./index.html', './src/**/*.{ts,tsx}'],
  theme: {
    extend: {
      colors: {
        border: 'hsl(var(--border))',
        input: 'hsl(var(--input))',
        ring: 'hsl(var(--ring))',
        background: 'hsl(var(--background))',
        foreground: 'hsl(var(--foreground))',
        sidebar: 'hsl(var(--sidebar))',
        primary: { DEFAULT: 'hsl(var(--primary))', foreground: 'hsl(var(--primary-foreground))' },
        secondary: { DEFAULT: 'hsl(var(--secondary))', foreground: 'hsl(var(--secondary-foreground))' },
        destructive: { DEFAULT: 'hsl(var(--destructive))', foreground: 'hsl(var(--destructive-foreground))' },
        muted: { DEFAULT: 'hsl(var(--muted))', foreground: 'hsl(var(--muted-foreground))' },
        accent: { DEFAULT: 'hsl(var(--accent))', foreground: 'hsl(var(--accent-foreground))' },
        popover: { DEFAULT: 'hsl(var(--popover))', foreground: 'hsl(var(--popover-foreground))' },
        card: { DEFAULT: 'hsl(var(--card))', foreground: 'hsl(var(--card-foreground))' },
      },
      borderRadius: {
        lg: 'var(--radius)',
        md: 'calc(var(--radius) - 2px)',
        sm: 'calc(var(--radius) - 4px)',
      },
      // Toasts slide in from the edge they are docked to and leave to the right, also after a swipe.
      keyframes: {
        // The boot screen's logo grows in and each start-up message fades in (CSS, so the first paint needs no animation library).
        'boot-logo-in': { from: { opacity: '0', transform: 'scale(0.8)' }, to: { opacity: '1', transform: 'scale(1)' } },
        'boot-fade-in': { from: { opacity: '0' }, to: { opacity: '1' } },
        'toast-in-top': { from: { transform: 'translateY(-100%)' }, to: { transform: 'translateY(0)' } },
        'toast-in-bottom': { from: { transform: 'translateY(100%)' }, to: { transform: 'translateY(0)' } },
        'about-rise': { from: { opacity: '0', transform: 'translateY(8px)' }, to: { opacity: '1', transform: 'translateY(0)' } },
        'toast-out-right': {
          from: { transform: 'translateX(var(--radix-toast-swipe-end-x, 0))', opacity: '1' },
          to: { transform: 'translateX(calc(100% + 2rem))', opacity: '0' },
        },
      },
      animation: {
        'boot-logo-in': 'boot-logo-in 500ms ease-out both',
        'boot-fade-in': 'boot-fade-in 500ms ease-in-out 150ms both',
        'about-rise': 'about-rise 0.5s ease-out forwards',
        'toast-in-top': 'toast-in-top 150ms ease-out',
        'toast-in-bottom': 'toast-in-bottom 150ms ease-out',
        'toast-out-right': 'toast-out-right 150ms ease-in forwards',
      },
      fontFamily: {
        sans: ['system-ui', '-apple-system', 'Segoe UI', 'Roboto', 'Ubuntu', 'Cantarell', 'sans-serif'],
        mono: ['ui-monospace', 'SFMono-Regular', 'Menlo', 'Consolas', 'monospace'],
      },
    },
  },
  plugins: [],
};
